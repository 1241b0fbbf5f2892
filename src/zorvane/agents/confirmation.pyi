"""Confirmation Agent for Zorvane."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

ConfirmationAgent: TypeAlias = Agent[ContextNote]

def create_confirmation_agent(confirmation_about: str = ..., confirmation_template: str = ..., confirmation_format: str = ..., handoffs: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> ConfirmationAgent: ...
