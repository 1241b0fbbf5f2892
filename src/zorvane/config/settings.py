"""Process-wide configuration of zorvane.

One configuration object serves the whole process. It is created from the
environment the first time :func:`get_config` is called and then shared: every
module asks for it at each use, so a field assigned at run time (credential
rotation, a host switching provider, a test) is seen everywhere at once.
:func:`reset_config` drops it; the next :func:`get_config` reads the
environment again.
"""

from __future__ import annotations

import logging
import os
import threading
from dataclasses import dataclass, fields
from typing import Any, Optional

from pydantic import BaseModel, Field

__all__ = [
    "KNOWN_PROVIDERS",
    "RECOMMENDED_PROMPT_PREFIX",
    "SINGLE_REPLY_INSTRUCTION",
    "ProviderConfig",
    "ZorvaneConfig",
    "built_networks",
    "get_config",
    "reset_config",
]

RECOMMENDED_PROMPT_PREFIX = (
    "# Contexto do sistema\n"
    "Você faz parte de um sistema multiagente de atendimento ao cliente. "
    "Cada agente cuida de uma parte da conversa e pode transferi-la a outro "
    "agente por meio de funções de handoff, chamadas `transfer_to_<agente>`. "
    "As transferências acontecem nos bastidores: não as mencione nem chame a "
    "atenção do usuário para elas; continue a conversa naturalmente. "
    "(You are part of a multi-agent customer-service system; hand the "
    "conversation off to another agent when it is better suited, silently.)"
)

SINGLE_REPLY_INSTRUCTION = (
    "\n\n## Resposta única\n"
    "Responda em uma única mensagem, completa e autossuficiente. Não divida a "
    "resposta em várias mensagens, não prometa retornar depois e não deixe "
    "perguntas pendentes para uma próxima mensagem."
)

_TRUE_WORDS = frozenset({"1", "true", "yes", "on", "sim"})

# The provider names the LLM clients select on; they compare them exactly, and
# any other name falls back to "openai".
KNOWN_PROVIDERS = ("custom", "azure", "openai")

logger = logging.getLogger(__name__)

# Each unknown ZORVANE_PROVIDER value is reported once per process, however
# often the configuration is re-read.
_reported_providers: set[str] = set()
_reported_lock = threading.Lock()


def _env_text(name: str, default: str = "") -> str:
    return os.environ.get(name, default)


def _env_optional(name: str) -> Optional[str]:
    # An empty variable means "not configured", the same as an absent one.
    return os.environ.get(name) or None


def _env_provider() -> str:
    provider = _env_text("ZORVANE_PROVIDER", "openai").strip() or "openai"
    if provider not in KNOWN_PROVIDERS:
        _report_unknown_provider(provider)
    return provider


def _report_unknown_provider(provider: str) -> None:
    with _reported_lock:
        if provider in _reported_providers:
            return
        _reported_providers.add(provider)
    logger.warning(
        "ZORVANE_PROVIDER=%r is not a known provider (accepted, lower case: %s); using 'openai'.",
        provider,
        ", ".join(KNOWN_PROVIDERS),
    )


def _env_flag(name: str, default: bool = False) -> bool:
    raw = os.environ.get(name)
    if raw is None or not raw.strip():
        return default
    return raw.strip().lower() in _TRUE_WORDS


@dataclass(slots=True)
class ZorvaneConfig:
    """The settings every module reads; all fields may be assigned at run time.

    The class has slots, so assigning a misspelt field name fails instead of
    silently creating an attribute nobody reads.
    """

    provider: str = "openai"
    openai_api_key: str = ""
    azure_api_key: str = ""
    azure_api_endpoint: str = ""
    azure_api_version: str = ""
    azure_deployment_name: str = ""
    custom_base_url: str = ""
    custom_api_key: str = ""
    default_model: str = "gpt-4.1-mini"
    embedding_model: str = "text-embedding-3-small"
    prompt_optim_mode: str = "fallback"
    prompt_dialect_enabled: bool = False
    prompt_dialect: str = ""
    application_insights_connection_string: Optional[str] = None

    @classmethod
    def from_env(cls) -> "ZorvaneConfig":
        """Build a configuration from the process environment as it is now."""
        return cls(
            provider=_env_provider(),
            openai_api_key=_env_text("OPENAI_API_KEY"),
            azure_api_key=_env_text("AZURE_API_KEY"),
            azure_api_endpoint=_env_text("AZURE_API_ENDPOINT"),
            azure_api_version=_env_text("AZURE_API_VERSION"),
            azure_deployment_name=_env_text("AZURE_DEPLOYMENT_NAME"),
            custom_base_url=_env_text("CUSTOM_BASE_URL"),
            custom_api_key=_env_text("CUSTOM_API_KEY"),
            default_model=_env_text("ZORVANE_DEFAULT_MODEL").strip() or "gpt-4.1-mini",
            embedding_model=_env_text("ZORVANE_EMBEDDING_MODEL").strip()
            or "text-embedding-3-small",
            prompt_optim_mode=_env_text("ZORVANE_PROMPT_OPTIM_MODE").strip() or "fallback",
            prompt_dialect_enabled=_env_flag("ZORVANE_PROMPT_DIALECT_ENABLED"),
            prompt_dialect=_env_text("ZORVANE_PROMPT_DIALECT").strip(),
            application_insights_connection_string=_env_optional(
                "APPLICATIONINSIGHTS_CONNECTION_STRING"
            ),
        )

    def __repr__(self) -> str:
        # Keys and connection strings never appear in logs or tracebacks.
        parts = []
        for f in fields(self):
            value = getattr(self, f.name)
            if value and ("key" in f.name or "connection_string" in f.name):
                value = "***"
            parts.append(f"{f.name}={value!r}")
        return f"ZorvaneConfig({', '.join(parts)})"


_config: Optional[ZorvaneConfig] = None
_config_lock = threading.Lock()


def get_config() -> ZorvaneConfig:
    """Return the process-wide configuration, creating it on first use."""
    global _config
    config = _config
    if config is None:
        with _config_lock:
            if _config is None:
                _config = ZorvaneConfig.from_env()
            config = _config
    return config


def reset_config() -> None:
    """Forget the shared configuration; the next :func:`get_config` re-reads the environment."""
    global _config
    with _config_lock:
        _config = None


class ProviderConfig(BaseModel):
    """One provider's settings for one agent (per-tenant keys, other endpoints).

    Empty values mean "use the provider's default": :meth:`get_base_url` and
    :meth:`get_api_key` then fall back to the configuration and environment.
    """

    provider: str
    model: str
    base_url: Optional[str] = None
    # Kept out of repr() so a logged record never shows the key.
    api_key: Optional[str] = Field(default=None, repr=False)

    def get_base_url(self) -> str:
        """The endpoint to talk to, or "" for the provider's own default endpoint."""
        if self.base_url:
            return self.base_url
        if self.provider == "custom":
            return get_config().custom_base_url or ""
        return ""

    def get_api_key(self) -> str:
        """The explicit key, else ``<PROVIDER>_API_KEY`` from the environment, else ""."""
        if self.api_key:
            return self.api_key
        return os.environ.get(f"{self.provider.upper()}_API_KEY", "")


# Networks announce themselves here once they are built and validated, so that
# process-level tooling (diagnostics, shutdown hooks) can find them. Some
# networks notify without passing themselves; they are recorded as None.
_built_networks: list[Any] = []
_built_networks_lock = threading.Lock()


def _register_network_built(network: Any = None) -> None:
    """Record that a network has been built."""
    with _built_networks_lock:
        _built_networks.append(network)


def built_networks() -> list[Any]:
    """A copy of the record of built networks, oldest first."""
    with _built_networks_lock:
        return list(_built_networks)
