"""History window: how much of a conversation an agent run is shown.

A network's ``history_window`` keeps the system messages that open the list
(routing hint, memory block, the host's own) and the last ``max_messages``
of the others; ``on_agent_switch`` is told of every handoff inside a run.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Dict, List, Optional, Union

__all__ = ["HistoryWindow", "apply_history_window"]

Message = Dict[str, Any]


@dataclass
class HistoryWindow:
    """Bounds the messages of a run; ``None`` keeps them all."""

    max_messages: Optional[int] = None
    # Called with the names of the agent handing over and of the one taking
    # over; may return an awaitable, which is awaited.
    on_agent_switch: Optional[Callable[[str, str], Union[None, Awaitable[None]]]] = None

    def apply(self, messages: List[Message]) -> List[Message]:
        if self.max_messages is None:
            return list(messages)
        lead = 0
        while lead < len(messages) and messages[lead].get("role") == "system":
            lead += 1
        rest = messages[lead:]
        kept = rest[len(rest) - self.max_messages :] if self.max_messages > 0 else []
        return list(messages[:lead]) + kept


async def apply_history_window(network: Any, messages: List[Message]) -> List[Message]:
    """The messages the network's window keeps (all of them without a window)."""
    window = getattr(network, "history_window", None)
    if not isinstance(window, HistoryWindow):
        return list(messages)
    return window.apply(messages)
