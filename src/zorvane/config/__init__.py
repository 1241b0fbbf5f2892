"""Configuration of zorvane: the shared settings object, provider records and prompt texts.

``zorvane.config`` and ``zorvane.config.settings`` hand out the very same
objects; see :mod:`zorvane.config.settings`.
"""

from zorvane.config.settings import (
    KNOWN_PROVIDERS,
    RECOMMENDED_PROMPT_PREFIX,
    SINGLE_REPLY_INSTRUCTION,
    ProviderConfig,
    ZorvaneConfig,
    _register_network_built,
    built_networks,
    get_config,
    reset_config,
)

__all__ = [
    "KNOWN_PROVIDERS",
    "RECOMMENDED_PROMPT_PREFIX",
    "SINGLE_REPLY_INSTRUCTION",
    "ProviderConfig",
    "ZorvaneConfig",
    "_register_network_built",
    "built_networks",
    "get_config",
    "reset_config",
]
