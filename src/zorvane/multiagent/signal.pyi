"""Structured sub-agent verdicts: AgentSignal and signal_subclass."""

from pydantic import BaseModel
from typing import Any, Dict, Literal, Mapping, Tuple, Type, TypeAlias, Union

VerdictLiteral: TypeAlias = Literal['approve', 'reject', 'neutral', 'escalate']

class AgentSignal(BaseModel):
    agent_name: str
    verdict: VerdictLiteral
    confidence: int
    reasoning: str
    metadata: Dict[str, Any] = ...
FieldSpec: TypeAlias = Union[Type[Any], Tuple[Type[Any], Any]]

def signal_subclass(name: str, extra_fields: Mapping[str, FieldSpec]) -> Type[AgentSignal]: ...
