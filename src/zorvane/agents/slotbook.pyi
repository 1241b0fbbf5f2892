"""Stub tools of the scheduling agent (the pending_client_persist pattern)."""

from agents import FunctionTool
from typing import Any, List

_PENDING_STATUS: str

def _stub_payload(operation: str, **fields: Any) -> str: ...
list_available_slots: FunctionTool
create_appointment: FunctionTool
cancel_appointment: FunctionTool
reschedule_appointment: FunctionTool
SLOTBOOK: List[Any]

def filter_slotbook(tools: List[Any], *, allow_create: bool = ..., allow_reschedule: bool = ..., allow_cancel: bool = ...) -> List[Any]: ...

def disabled_action_labels(*, allow_create: bool = ..., allow_reschedule: bool = ..., allow_cancel: bool = ...) -> List[str]: ...
