"""Stand-in for the QELT memory service's client library (``qeltmemory``).

No registry offers it, so tests put this folder on ``sys.path`` instead. It
keeps turns in memory and searches them by shared words; it has the surface
the zorvane adapter uses: ``QELTMemory`` (``search_async``,
``save_conversation_async``, ``format_memory_context``), ``AuthenticatedQELT``
(a wrapper holding the plain client as ``qeltmemory``) and
``qeltmemory.core.config.MemoryConfig``.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional

from .core.config import MemoryConfig

__all__ = ["AuthenticatedQELT", "MemoryConfig", "QELTMemory"]

_WORD = re.compile(r"\w+")


def _words(text: str) -> set:
    return {w.lower() for w in _WORD.findall(text)}


class QELTMemory:
    """An in-memory store of saved turns, searched by the words a memory shares with the query."""

    def __init__(self, config: Any = None):
        self.config = config
        self.saved: List[Dict[str, Any]] = []
        self.searches: List[Dict[str, Any]] = []

    async def search_async(
        self,
        query: str,
        *,
        method: str = "graph",
        limit: int = 5,
        user_id: Optional[str] = None,
        session_id: Optional[str] = None,
    ) -> List[Dict[str, Any]]:
        self.searches.append(
            {"query": query, "method": method, "limit": limit, "user_id": user_id, "session_id": session_id}
        )
        wanted = _words(query)
        found = []
        for turn in self.saved:
            if turn["user_id"] != user_id:
                continue
            for message in turn["messages"]:
                content = message.get("content")
                if not isinstance(content, str):
                    continue
                shared = wanted & _words(content)
                if shared:
                    score = len(shared) / max(len(wanted), 1)
                    found.append({"memoria": {"content": content}, "similaridade": score})
        found.sort(key=lambda item: item["similaridade"], reverse=True)
        return found[:limit]

    async def save_conversation_async(
        self, messages: List[Dict[str, Any]], *, user_id: Optional[str] = None, session_id: Optional[str] = None
    ) -> None:
        self.saved.append({"messages": list(messages), "user_id": user_id, "session_id": session_id})

    def format_memory_context(self, results: List[Dict[str, Any]]) -> str:
        return "\n".join(f"- {item['memoria']['content']}" for item in results)


class AuthenticatedQELT:
    """The service's authenticated client: forwards to the plain client it wraps."""

    def __init__(self, qeltmemory: QELTMemory, api_key: str):
        if not api_key:
            raise ValueError("api_key is required")
        self.qeltmemory = qeltmemory
        self.api_key = api_key

    async def search_async(self, query: str, **kwargs: Any) -> List[Dict[str, Any]]:
        return await self.qeltmemory.search_async(query, **kwargs)

    async def save_conversation_async(self, messages: List[Dict[str, Any]], **kwargs: Any) -> None:
        await self.qeltmemory.save_conversation_async(messages, **kwargs)
