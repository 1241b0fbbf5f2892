"""Test stand-in for the Brindle Trace client library (``brindle_trace``).

The real library is not on any package registry. This package offers only
what zorvane uses of it, ``integrations.openai_agents.BrindleRunHooks`` and
``start_span``, and records what it is asked to do (``spans``). It is importable only when a test puts
``tests/support`` on ``sys.path``; the library itself must work without it.
"""

from __future__ import annotations

from typing import Any, List, Optional, Tuple


class Span:
    """A span as an async context manager; records its life instead of exporting it."""

    def __init__(self, name: str, parent_call_id: str) -> None:
        self.name = name
        self.parent_call_id = parent_call_id
        self.entered = False
        self.exit_args: Optional[Tuple[Any, Any, Any]] = None

    async def __aenter__(self) -> "Span":
        self.entered = True
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self.exit_args = (exc_type, exc, tb)
        return False


spans: List[Span] = []


def start_span(*, name: str, parent_call_id: str) -> Span:
    """Open a span named *name* under the call *parent_call_id*."""
    span = Span(name, parent_call_id)
    spans.append(span)
    return span


def reset_spans() -> None:
    """Forget every recorded span."""
    spans.clear()
