"""Feedback desk: tickets, their storage, e-mails and the feedback agent.

The public names are looked up in their home modules on first access, so
importing the package loads none of them.
"""

from typing import TYPE_CHECKING

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.agents.feedback.agent import create_feedback_agent as create_feedback_agent
    from zorvane.agents.feedback.storage import (
        Ticket as Ticket,
        TicketPriority as TicketPriority,
        TicketStatus as TicketStatus,
        TicketType as TicketType,
        configure_feedback_storage as configure_feedback_storage,
    )

__all__ = [
    "Ticket",
    "TicketPriority",
    "TicketStatus",
    "TicketType",
    "configure_feedback_storage",
    "create_feedback_agent",
]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "Ticket": "zorvane.agents.feedback.storage",
        "TicketPriority": "zorvane.agents.feedback.storage",
        "TicketStatus": "zorvane.agents.feedback.storage",
        "TicketType": "zorvane.agents.feedback.storage",
        "configure_feedback_storage": "zorvane.agents.feedback.storage",
        "create_feedback_agent": "zorvane.agents.feedback.agent",
    },
)
