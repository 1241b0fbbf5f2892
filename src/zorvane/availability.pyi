"""Business-hours schedule of a tenant's agent network."""

from dataclasses import dataclass
from datetime import datetime
from typing import Any, Dict, Optional, Tuple

DEFAULT_OUT_OF_HOURS_MESSAGE: str
_WEEKDAY_NAMES: Tuple[str, ...]

@dataclass
class AvailabilitySchedule:
    timezone: str = ...
    hours: Dict[str, Dict[str, str]] = ...
    out_of_hours_message: str = ...
    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> AvailabilitySchedule: ...
    def is_available(self, now: Optional[datetime] = ...) -> bool: ...
