"""Triage Agent prompts."""

from typing import Optional

TRIAGE_INTRO: str

def get_triage_prompt(keywords_text: str = ..., custom_intro: Optional[str] = ...) -> str: ...
