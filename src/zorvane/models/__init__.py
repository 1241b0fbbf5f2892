"""Records shared by the agents: the run context and the loaded user.

The agents' structured output models (``KnowledgeToolResult`` ...) live in
``zorvane.models.outputs`` and are re-exported here on first access.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Optional

from pydantic import BaseModel, ConfigDict, Field

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.models.outputs import KnowledgeToolResult as KnowledgeToolResult

__all__ = ["ContextNote", "KnowledgeToolResult", "UserContext"]


class ContextNote(BaseModel):
    """Run context handed to every agent and function tool of a conversation.

    Every field is optional: an agent run without a context still works. Hosts
    may attach their own keys; they are kept as extra fields.
    """

    model_config = ConfigDict(extra="allow")

    user_id: Optional[str] = None
    session_id: Optional[str] = None
    tenant_id: Optional[str] = None
    metadata: Dict[str, Any] = Field(default_factory=dict)


@dataclass
class UserContext:
    """Identity and data of the user behind a conversation, as a loader found them."""

    user_id: Optional[str] = None
    role: Optional[str] = None
    name: Optional[str] = None
    phone: Optional[str] = None
    email: Optional[str] = None
    metadata: Dict[str, Any] = field(default_factory=dict)
    extra: Dict[str, Any] = field(default_factory=dict)


__getattr__, __dir__ = lazy_exports(
    __name__,
    {"KnowledgeToolResult": "zorvane.models.outputs"},
    eager=["ContextNote", "UserContext"],
)
