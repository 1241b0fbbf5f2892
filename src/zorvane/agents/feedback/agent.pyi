"""Feedback agent factory: create_feedback_agent."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

RECOMMENDED_PROMPT_PREFIX: str
FEEDBACK_TOOLS: List[Any]
FeedbackAgent: TypeAlias = Agent[ContextNote]

def create_feedback_agent(protocol_prefix: str = ..., email_brand_color: str = ..., email_brand_name: str = ..., email_sla_message: str = ..., ticket_types: Optional[List[str]] = ..., handoffs: Optional[List[Any]] = ..., tools: Optional[List[Any]] = ..., guardrails: Optional[List[GuardrailCallable]] = ..., name: str = ..., custom_instructions: Optional[str] = ..., yaml_instructions: str = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> FeedbackAgent: ...
