"""Suggestion record for tuning a client's YAML configuration."""

from pydantic import BaseModel
from typing import Any, Dict

class Suggestion(BaseModel):
    yaml_file: str
    agent_name: str = ...
    change_type: str
    payload: Dict[str, Any] = ...
    reason: str = ...
