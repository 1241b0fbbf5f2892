"""Client template records: the attendance locations of a tenant.

A location reaches the prompt builders either as a :class:`Location` record or
as a plain mapping shaped like :class:`LocationDict` (what a YAML file yields).
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, fields
from typing import Any, Mapping, Optional, TypedDict

__all__ = ["Location", "LocationDict"]


class _LocationKeys(TypedDict):
    id: str
    name: str


class LocationDict(_LocationKeys, total=False):
    """A location as a mapping: ``id`` and ``name`` required, the rest optional."""

    city: Optional[str]
    address_full: Optional[str]
    maps_url: Optional[str]
    window_start: Optional[str]  # ISO date: first day the site takes bookings
    window_end: Optional[str]  # ISO date: last day the site takes bookings


@dataclass
class Location:
    """One site where the tenant attends its customers.

    ``id`` is what the scheduling tools receive as ``location_id``; ``name`` is
    the label shown to the user.
    """

    id: str
    name: str
    city: Optional[str] = None
    address_full: Optional[str] = None
    maps_url: Optional[str] = None
    window_start: Optional[str] = None
    window_end: Optional[str] = None

    @classmethod
    def from_mapping(cls, data: Mapping[str, Any]) -> "Location":
        """Build a record from a mapping, ignoring keys a location does not have."""
        known = {f.name for f in fields(cls)}
        missing = [key for key in ("id", "name") if not data.get(key)]
        if missing:
            raise ValueError(f"location is missing {', '.join(missing)}: {dict(data)!r}")
        return cls(**{key: data[key] for key in known if key in data})

    def to_dict(self) -> LocationDict:
        """The record as a mapping, without the optional keys that are unset."""
        return {key: value for key, value in asdict(self).items() if value is not None}  # type: ignore[return-value]
