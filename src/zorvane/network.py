"""The sequential agent network, as far as the runners read it.

``AgentNetwork`` carries the attributes that ``zorvane.memory.runner`` and
``zorvane.utils.profiles`` read and write; ``apply_pre_run_hook`` hands the
message list of a run to the network's ``pre_run_hook`` just before it runs.
"""

from __future__ import annotations

import inspect
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional

__all__ = ["AgentNetwork", "apply_pre_run_hook"]

Message = Dict[str, Any]


@dataclass
class AgentNetwork:
    """A triage agent and its specialists, with the per-conversation state the runners keep."""

    triage_agent: Any = None
    profiles: Optional[Callable[[List[Message]], Any]] = None
    loaded_user_context: Any = None
    last_agent_name: Optional[str] = None
    memory_backend: Any = None
    session_id_factory: Optional[Callable[[Any, List[Message]], Optional[str]]] = None
    sticky_agent_hint: bool = False
    history_window: Any = None
    memory_context_block_tag: Optional[str] = None
    # Called with the message list of a run; returns the list to run (or an awaitable of it).
    pre_run_hook: Optional[Callable[[List[Message]], Any]] = None


async def apply_pre_run_hook(network: Any, messages: List[Message]) -> Any:
    """What the network's pre-run hook makes of *messages* (*messages* without a hook)."""
    hook = getattr(network, "pre_run_hook", None)
    if hook is None:
        return messages
    result = hook(messages)
    if inspect.isawaitable(result):
        result = await result
    return result
