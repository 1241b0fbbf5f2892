"""Asynchronous clients of the OpenAI-compatible LLM API."""

from openai import AsyncAzureOpenAI, AsyncOpenAI
from typing import Any, Dict, Literal, TypeAlias, Union
from zorvane.config import ZorvaneConfig
from zorvane.config.settings import ProviderConfig

config: ZorvaneConfig
_disable_flags: Dict[str, str]

def _disable_azure_tracing() -> None: ...
Provider: TypeAlias = Literal['azure', 'openai', 'custom']
AsyncClient: TypeAlias = Union[AsyncAzureOpenAI, AsyncOpenAI]
_provider_clients: Dict[Any, Any]

def get_provider() -> Provider: ...

def get_async_client() -> AsyncClient: ...

def clear_client_cache() -> None: ...

def _api_key_fingerprint(api_key: str) -> str: ...

def _get_provider_client(provider_config: ProviderConfig) -> Any: ...

def build_model_for_agent(provider_config: ProviderConfig) -> Any: ...

def clear_provider_clients() -> None: ...

def rotate_credentials(**kwargs: str) -> None: ...
