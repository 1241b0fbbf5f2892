"""Flow Agent for Zorvane."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

FlowAgent: TypeAlias = Agent[ContextNote]

def create_flow_agent(flow_template: str = ..., flow_keywords: str = ..., handoffs: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> FlowAgent: ...
