"""Runtime helpers: LLM clients, turn limits, logging, tracing, user loading, traffic control.

The helpers are extension modules (``zorvane.utils.llmlink``,
``zorvane.utils.hoplimit``, ``zorvane.utils.journal`` ...). The most used
names are re-exported here and looked up in their home module at each access,
so importing ``zorvane.utils`` loads none of them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.utils.hoplimit import (
        DEFAULT_HOPLIMIT as DEFAULT_HOPLIMIT,
        ONE_SHOT_HOPLIMIT as ONE_SHOT_HOPLIMIT,
        get_default_hoplimit as get_default_hoplimit,
    )
    from zorvane.utils.journal import (
        JSONFormatter as JSONFormatter,
        configure_logging as configure_logging,
    )
    from zorvane.utils.llmlink import (
        build_model_for_agent as build_model_for_agent,
        get_async_client as get_async_client,
        get_provider as get_provider,
    )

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
