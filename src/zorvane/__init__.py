"""zorvane: customer-service assistants built as networks of LLM agents.

The package root stays light on purpose: importing ``zorvane`` loads no
submodule, no LLM client and no agents SDK. Each feature lives in its own
submodule (``zorvane.config``, ``zorvane.prompts``, ``zorvane.agents`` ...)
and is loaded when first imported. The traffic-control names below are
re-exported lazily: each is looked up in its home module at every access.
"""

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.availability import AvailabilitySchedule as AvailabilitySchedule
    from zorvane.utils.quota import (
        QuotaExceededError as QuotaExceededError,
        QuotaLimiter as QuotaLimiter,
    )
    from zorvane.utils.throttle import (
        RateLimitExceededError as RateLimitExceededError,
        Throttle as Throttle,
    )

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "Throttle",
    "RateLimitExceededError",
    "QuotaLimiter",
    "QuotaExceededError",
    "AvailabilitySchedule",
]

_EXPORTS = {
    "Throttle": "zorvane.utils.throttle",
    "RateLimitExceededError": "zorvane.utils.throttle",
    "QuotaLimiter": "zorvane.utils.quota",
    "QuotaExceededError": "zorvane.utils.quota",
    "AvailabilitySchedule": "zorvane.availability",
}


def __getattr__(name: str):
    # The re-export helper itself loads on the first lookup: importing the
    # package loads no other module.
    from zorvane._lazy import lazy_exports

    lookup, _ = lazy_exports(__name__, _EXPORTS)
    return lookup(name)


def __dir__() -> list:
    return sorted(set(globals()) | set(_EXPORTS))
