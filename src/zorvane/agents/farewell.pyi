"""Farewell Agent for Zorvane."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

FarewellAgent: TypeAlias = Agent[ContextNote]

def create_farewell_agent(custom_message: Optional[str] = ..., handoffs: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., style_instructions: str = ..., model: Optional[str] = ...) -> FarewellAgent: ...
