"""Escalation Agent prompts."""

from dataclasses import dataclass

ESCALATION_INTRO: str
ESCALATION_MODULES: str
ESCALATION_READ: str
ESCALATION_IDENTIFY: str
ESCALATION_COLLECT: str
ESCALATION_VERIFY: str
ESCALATION_REGISTER: str
ESCALATION_INFORM: str
ESCALATION_OUTPUT: str
DEFAULT_ESCALATION_TRIGGERS: str

@dataclass
class EscalationPromptBuilder:
    escalation_triggers: str = ...
    escalation_channels: str = ...
    def build(self) -> str: ...

def get_escalation_prompt(escalation_triggers: str = ..., escalation_channels: str = ...) -> str: ...
