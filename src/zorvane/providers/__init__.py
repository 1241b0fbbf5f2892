"""LLM provider support: the registry of native client adapters."""

from zorvane.providers.registry import (
    AdapterFactory,
    clear_native_adapters,
    register_native_adapter,
    registered_providers,
    resolve_client_for_provider,
    unregister_native_adapter,
)

__all__ = [
    "AdapterFactory",
    "clear_native_adapters",
    "register_native_adapter",
    "registered_providers",
    "resolve_client_for_provider",
    "unregister_native_adapter",
]
