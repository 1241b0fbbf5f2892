"""zorvane: customer-service assistants built as networks of LLM agents.

The package root stays light on purpose: importing ``zorvane`` loads no
submodule, no LLM client and no agents SDK. Each feature lives in its own
submodule (``zorvane.config``, ``zorvane.prompts``, ``zorvane.agents`` ...)
and is loaded when first imported. The traffic-control names below are
re-exported lazily: each is looked up in its home module at every access.
"""

from zorvane._lazy import lazy_exports

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "Throttle",
    "RateLimitExceededError",
    "QuotaLimiter",
    "QuotaExceededError",
    "AvailabilitySchedule",
]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "Throttle": "zorvane.utils.throttle",
        "RateLimitExceededError": "zorvane.utils.throttle",
        "QuotaLimiter": "zorvane.utils.quota",
        "QuotaExceededError": "zorvane.utils.quota",
        "AvailabilitySchedule": "zorvane.availability",
    },
    eager=["__version__"],
)
