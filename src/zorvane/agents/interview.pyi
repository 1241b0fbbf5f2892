"""Interview Agent for Zorvane."""

from agents import Agent
from typing import Any, List, Optional, TypeAlias
from zorvane.guardrails import GuardrailCallable
from zorvane.models import ContextNote

InterviewAgent: TypeAlias = Agent[ContextNote]

def create_interview_agent(interview_template: str = ..., interview_questions: str = ..., handoffs: Optional[List[Any]] = ..., tools: Optional[List[Any]] = ..., guardrails: Optional[List['GuardrailCallable']] = ..., name: str = ..., custom_instructions: Optional[str] = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> InterviewAgent: ...
