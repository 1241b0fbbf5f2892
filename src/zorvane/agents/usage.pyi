"""Usage Agent for Zorvane."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

UsageAgent: TypeAlias = Agent[ContextNote]
DEFAULT_USAGE_INSTRUCTIONS: str

def create_usage_agent(handoffs: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., usage_description: str = ..., contact_channels_text: str = ..., faq_text: str = ..., how_to_order: str = ..., system_context: str = ..., yaml_instructions: str = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> UsageAgent: ...
