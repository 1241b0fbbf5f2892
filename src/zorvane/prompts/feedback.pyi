"""Feedback Agent prompts."""

from dataclasses import dataclass
from typing import Any, List, Optional

FEEDBACK_INTRO: str
FEEDBACK_MODULES: str
FEEDBACK_READ: str
FEEDBACK_CLASSIFY: str
FEEDBACK_COLLECT: str
FEEDBACK_VALIDATE: str
FEEDBACK_CREATE: str
FEEDBACK_CONFIRM: str
FEEDBACK_OUTPUT: str
DEFAULT_TICKET_TYPES: List[str]

@dataclass
class FeedbackPromptBuilder:
    ticket_types: Optional[List[str]] = ...
    protocol_prefix: str = ...
    brand_name: str = ...
    sla_message: str = ...
    def build(self) -> str: ...

def get_feedback_prompt(ticket_types: Optional[List[str]] = ..., protocol_prefix: str = ..., brand_name: str = ..., sla_message: str = ...) -> str: ...
