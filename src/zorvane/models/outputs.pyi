"""zorvane.models.outputs."""

from enum import Enum
from pydantic import BaseModel
from typing import List, Optional

class FlowTopic(str, Enum):
    GENERIC = 'generic'
    CUSTOM = 'custom'
    _use_args_: bool
    @classmethod
    def from_label(cls, label: str) -> FlowTopic: ...

class FlowOutput(BaseModel):
    topic: FlowTopic
    confidence: float = ...
    reasoning: str = ...

class InterviewOutput(BaseModel):
    topic: str
    questions_asked: List[str] = ...
    answers_collected: dict = ...
    is_complete: bool = ...
    missing_info: List[str] = ...

class KnowledgeToolResult(BaseModel):
    answer: str
    context: str
    sources: List[str] = ...
    confidence: float = ...

class GuardrailValidationOutput(BaseModel):
    is_in_scope: bool
    reasoning: str

class AnswerOutput(BaseModel):
    response: str
    sources_used: List[str] = ...
    follow_up_needed: bool = ...
    follow_up_reason: Optional[str] = ...
