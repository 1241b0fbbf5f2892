"""Shared builder of the simple specialist agents."""

from agents import Agent
from typing import Any, List, Optional
from zorvane.models import ContextNote

RECOMMENDED_PROMPT_PREFIX: str
SINGLE_REPLY_INSTRUCTION: str
_STYLE_SECTION_MARKER: str

def _apply_dialect_to_instructions(instructions: str, model_override: Optional[str] = ...) -> str: ...

def _try_optim_cache(instructions: str, model: str, provider: str, mode: str) -> Optional[str]: ...

def _build_agent(*, name: str, instructions: str, handoff_description: str, handoffs: Optional[List[Any]] = ..., tools: Optional[List[Any]] = ..., guardrails: Optional[List[Any]] = ..., style_instructions: str = ..., single_reply: bool = ..., model: Optional[str] = ...) -> Agent[ContextNote]: ...

def set_agent_instructions(agent, instructions: str) -> None: ...
