"""Template manager: typed records of the client's template data."""

from zorvane.templates.manager import Location, LocationDict

__all__ = ["Location", "LocationDict"]
