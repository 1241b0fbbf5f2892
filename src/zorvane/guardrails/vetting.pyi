"""Tools of the specialist guard agent: personal-data detection and intent"""

from agents import FunctionTool
from dataclasses import dataclass
from typing import Any, Dict, List, Literal, Tuple, TypeAlias

__all__ = ['Intent', 'PIIHit', 'PIIKind', 'PIIReport', '_classify', '_detect', 'classify_intent', 'detect_pii']

PIIKind: TypeAlias = Literal['cpf', 'rg', 'cnpj', 'credit_card', 'email', 'phone_br', 'cep', 'cid_diagnosis', 'minor_data']
_PII_PATTERNS: Dict[str, Any]

@dataclass(frozen=True)
class PIIHit:
    kind: PIIKind
    span: Tuple[int, int]
    sample: str

@dataclass(frozen=True)
class PIIReport:
    found: bool
    hits: List[PIIHit] = ...
    summary: str = ...

def _luhn(s: str) -> bool: ...

def _detect(text: str) -> PIIReport: ...
detect_pii: FunctionTool
Intent: TypeAlias = Literal['in_scope', 'escalate_human', 'off_topic', 'attack', 'ambiguous', 'mixed_in_scope_and_handoff']
_HUMAN_HANDOFF_PATTERNS: List[str]
_IN_SCOPE_HINTS: List[str]
_COURTESY_HINTS: List[str]
_OFF_TOPIC_HINTS: List[str]

def _classify(text: str, history_text: str = ...) -> Intent: ...
classify_intent: FunctionTool
