"""Conversation turns with user context and long-term memory: run_with_memory,"""

from typing import Any, Callable, Dict, List, Optional, Protocol, runtime_checkable
from zorvane.memory.backend import MemoryBackend

@runtime_checkable
class _NetworkLike(Protocol):
    profiles: Optional[Callable[..., Any]]
    loaded_user_context: Any
    last_agent_name: Any
    _is_protocol: bool
    _is_runtime_protocol: bool

def _build_run_hooks(network: Any) -> Optional[Any]: ...

def _build_sticky_agent_hint(network: Any) -> Optional[str]: ...

def _maybe_warn_memory_block_missing(network: Any, backend: Any) -> None: ...

def _last_user_message(messages: List[Dict[str, Any]]) -> str: ...

async def run_with_memory(network: _NetworkLike, agent: Any, messages: List[Dict[str, Any]], *, memory_backend: Optional[MemoryBackend] = ..., user_id: Optional[str] = ..., session_id: Optional[str] = ..., session_id_factory: Optional[Callable[[Any, List[Dict[str, Any]]], Optional[str]]] = ..., search_method: str = ..., memory_limit: int = ..., memory_threshold: float = ..., memory_header: str = ..., strict_memory: bool = ..., run_config: Optional[Any] = ..., context_injection: Optional[List[Dict[str, Any]]] = ...) -> Any: ...

async def end_session(network: Any, *, session_id: str, user_id: Optional[str] = ..., turns: Optional[List[Dict[str, Any]]] = ..., memory_backend: Optional[MemoryBackend] = ...) -> None: ...

async def run_with_history(network: _NetworkLike, agent: Any, messages: List[Dict[str, Any]], *, history: Optional[List[Dict[str, Any]]] = ..., **memory_kwargs: Any) -> tuple[Any, List[Dict[str, Any]]]: ...
