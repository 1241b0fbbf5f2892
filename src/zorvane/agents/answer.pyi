"""Answer Agent for Zorvane."""

from agents import Agent
from typing import Any, Dict, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

AnswerAgent: TypeAlias = Agent[ContextNote]

def create_answer_agent(answer_template: str = ..., handoffs: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., context_defaults_values: Optional[Dict[str, Any]] = ..., context_defaults_announce_template: Optional[str] = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> AnswerAgent: ...
