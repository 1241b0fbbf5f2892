"""Scheduling Agent prompts."""

from dataclasses import dataclass
from typing import Any, Dict, Iterable, Mapping, Sequence, Tuple, Union
from zorvane.templates.manager import Location, LocationDict

@dataclass
class SchedulingPromptBuilder:
    scheduling_about: str = ...
    scheduling_template: str = ...
    scheduling_format: str = ...
    disabled_actions: Sequence[str] = ...
    locations: Sequence[Mapping[str, Any]] = ...
    def build(self) -> str: ...
SCHEDULING_MODULES: str
SCHEDULING_READ: str
SCHEDULING_INTENT: str
SCHEDULING_GATHER: str
SCHEDULING_TOOL: str
SCHEDULING_CONFIRM: str
SCHEDULING_OUTPUT: str
DEFAULT_SCHEDULING_ABOUT: str
DEFAULT_SCHEDULING_TEMPLATE: str
DEFAULT_SCHEDULING_FORMAT: str
_ACTION_LABELS: Dict[str, str]
_ENABLED_BULLETS: Dict[str, str]
_DISABLED_BULLETS: Dict[str, str]
_ALL_TOGGLEABLE: Tuple[str, ...]

def _build_restrictions_block(disabled: Sequence[str]) -> str: ...
_FALLBACK_ALL_OFF: str

def _location_field(entry: Union[Location, LocationDict, Mapping[str, Any], Any], key: str) -> str: ...

def _build_locations_block(locations: Iterable[Union[Location, LocationDict, Mapping[str, Any]]]) -> str: ...

def get_scheduling_prompt(scheduling_about: str = ..., scheduling_template: str = ..., scheduling_format: str = ..., disabled_actions: Sequence[str] = ..., locations: Sequence[Union[Location, LocationDict, Mapping[str, Any]]] = ...) -> str: ...
