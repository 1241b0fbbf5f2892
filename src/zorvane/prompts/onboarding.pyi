"""Onboarding Agent prompts."""

from dataclasses import dataclass
from typing import List, Optional

@dataclass
class OnboardingField:
    name: str
    prompt: str
    priority: int = ...

@dataclass
class OnboardingPromptBuilder:
    required_fields: List[OnboardingField] = ...
    def build(self) -> str: ...
ONBOARDING_INTRO: str
ONBOARDING_MODULES: str
ONBOARDING_EXTRACT: str
ONBOARDING_LOOKUP: str
ONBOARDING_CONFIRM: str
ONBOARDING_GUIDE: str

def get_onboarding_prompt(required_fields: Optional[List[OnboardingField]] = ...) -> str: ...
