"""Runtime helpers: LLM clients, turn limits, logging, tracing, user loading, traffic control.

The helpers are extension modules (``zorvane.utils.llmlink``,
``zorvane.utils.hoplimit``, ``zorvane.utils.journal`` ...). The most used
names are re-exported here and looked up in their home module at each access,
so importing ``zorvane.utils`` loads none of them.
"""

from __future__ import annotations

from zorvane._lazy import lazy_exports

__all__ = [
    "DEFAULT_HOPLIMIT",
    "JSONFormatter",
    "ONE_SHOT_HOPLIMIT",
    "build_model_for_agent",
    "configure_logging",
    "get_async_client",
    "get_default_hoplimit",
    "get_provider",
]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "get_async_client": "zorvane.utils.llmlink",
        "get_provider": "zorvane.utils.llmlink",
        "build_model_for_agent": "zorvane.utils.llmlink",
        "get_default_hoplimit": "zorvane.utils.hoplimit",
        "DEFAULT_HOPLIMIT": "zorvane.utils.hoplimit",
        "ONE_SHOT_HOPLIMIT": "zorvane.utils.hoplimit",
        "configure_logging": "zorvane.utils.journal",
        "JSONFormatter": "zorvane.utils.journal",
    },
)
