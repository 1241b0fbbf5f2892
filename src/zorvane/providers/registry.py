"""Registry of native client adapters per provider name.

Most providers speak the OpenAI-compatible API and get an ``AsyncOpenAI``
client. A provider that needs its own client registers a factory here; the
LLM-access layer asks the registry first and builds an ``AsyncOpenAI`` only
when no adapter is registered.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Dict, Optional

__all__ = [
    "AdapterFactory",
    "clear_native_adapters",
    "register_native_adapter",
    "registered_providers",
    "resolve_client_for_provider",
    "unregister_native_adapter",
]

# Called with the ProviderConfig record; returns the client object to use.
AdapterFactory = Callable[[Any], Any]

_adapters: Dict[str, AdapterFactory] = {}
_lock = threading.Lock()


def register_native_adapter(provider: str, factory: AdapterFactory) -> None:
    """Use *factory* to build clients for *provider* (exact, case-sensitive name).

    Registering again for the same provider replaces the earlier factory.
    """
    if not isinstance(provider, str) or not provider:
        raise ValueError("provider must be a non-empty text")
    if not callable(factory):
        raise TypeError(f"factory for provider {provider!r} is not callable")
    with _lock:
        _adapters[provider] = factory


def unregister_native_adapter(provider: str) -> None:
    """Forget the adapter of *provider*; unknown names are ignored."""
    with _lock:
        _adapters.pop(provider, None)


def registered_providers() -> list[str]:
    """Names of the providers that have an adapter, in registration order."""
    with _lock:
        return list(_adapters)


def resolve_client_for_provider(provider_config: Any) -> Optional[Any]:
    """The adapter built for ``provider_config.provider``, or None when none is registered.

    The factory runs outside the registry lock: it may be slow or consult the
    registry itself. Its errors reach the caller.
    """
    with _lock:
        # Any object may come in; one without a registered provider finds nothing.
        factory = _adapters.get(getattr(provider_config, "provider", None))  # type: ignore[arg-type]
    if factory is None:
        return None
    return factory(provider_config)


def clear_native_adapters() -> None:
    """Forget every registered adapter."""
    with _lock:
        _adapters.clear()
