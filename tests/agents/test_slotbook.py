"""The scheduling agent's stub tools and the per-tenant switches of its write actions."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest
from agents import FunctionTool
from agents.tool_context import ToolContext

from zorvane.agents import slotbook

NAMES = ["list_available_slots", "create_appointment", "cancel_appointment", "reschedule_appointment"]


async def invoke(tool: FunctionTool, arguments: dict) -> str:
    raw = json.dumps(arguments)
    context = ToolContext(context=None, tool_name=tool.name, tool_call_id="call_1", tool_arguments=raw)
    return await tool.on_invoke_tool(context, raw)


def test_module_names():
    assert slotbook._PENDING_STATUS == "pending_client_persist"
    assert [t.name for t in slotbook.SLOTBOOK] == NAMES
    assert [type(t) for t in slotbook.SLOTBOOK] == [FunctionTool] * 4
    assert slotbook.SLOTBOOK[1] is slotbook.create_appointment
    assert slotbook._TOGGLEABLE_TOOL_NAMES == {"create_appointment", "reschedule_appointment", "cancel_appointment"}
    assert "pending_client_persist" in slotbook.__doc__


@pytest.mark.parametrize(
    ("tool", "description", "params", "required"),
    [
        (
            "list_available_slots",
            "List available appointment slots in the given window.",
            {
                "start_date": "ISO date (YYYY-MM-DD) the search starts at, inclusive.",
                "end_date": "ISO date the search ends at, inclusive.",
                "professional_id": "Optional filter by professional/staff identifier.",
            },
            ["start_date", "end_date"],
        ),
        (
            "create_appointment",
            "Book a previously listed slot for the given patient.",
            {
                "slot_id": "Identifier of the slot returned by ``list_available_slots``.",
                "patient_id": "Identifier of the patient/customer.",
                "notes": "Optional free-form notes attached to the appointment.",
            },
            ["slot_id", "patient_id"],
        ),
        (
            "cancel_appointment",
            "Cancel an existing appointment.",
            {
                "appointment_id": "Identifier of the appointment to cancel.",
                "reason": "Optional human-readable reason captured for audit.",
            },
            ["appointment_id"],
        ),
        (
            "reschedule_appointment",
            "Move an existing appointment to a different slot.",
            {
                "appointment_id": "Identifier of the appointment to move.",
                "new_slot_id": "Identifier of the new slot.",
            },
            ["appointment_id", "new_slot_id"],
        ),
    ],
)
def test_what_the_model_is_shown(tool, description, params, required):
    t = getattr(slotbook, tool)
    assert t.description == description
    schema = t.params_json_schema
    assert list(schema["properties"]) == list(params)
    assert {k: v["description"] for k, v in schema["properties"].items()} == params
    for name in params:
        accepted = schema["properties"][name]
        texts = [accepted.get("type")] + [a.get("type") for a in accepted.get("anyOf", [])]
        assert "string" in texts
        # Optional parameters also accept null; required ones do not.
        assert ("null" in texts) is (name not in required)


@pytest.mark.parametrize(
    ("tool", "arguments", "reply"),
    [
        (
            "create_appointment",
            {"slot_id": "s1", "patient_id": "p1", "notes": None},
            '{"status": "pending_client_persist", "operation": "create_appointment", "slot_id": "s1", "patient_id": "p1"}',
        ),
        (
            "create_appointment",
            {"slot_id": "s1", "patient_id": "p1", "notes": ""},
            '{"status": "pending_client_persist", "operation": "create_appointment", "slot_id": "s1", '
            '"patient_id": "p1", "notes": ""}',
        ),
        (
            "list_available_slots",
            {"start_date": "2025-03-01", "end_date": "2025-03-07", "professional_id": "dra-ana"},
            '{"status": "pending_client_persist", "operation": "list_available_slots", "start_date": "2025-03-01", '
            '"end_date": "2025-03-07", "professional_id": "dra-ana"}',
        ),
        (
            "list_available_slots",
            {"start_date": "2025-03-01", "end_date": "2025-03-07", "professional_id": None},
            '{"status": "pending_client_persist", "operation": "list_available_slots", "start_date": "2025-03-01", '
            '"end_date": "2025-03-07"}',
        ),
        (
            "cancel_appointment",
            {"appointment_id": "a9", "reason": "Paciente não poderá ir às 9h"},
            '{"status": "pending_client_persist", "operation": "cancel_appointment", "appointment_id": "a9", '
            '"reason": "Paciente não poderá ir às 9h"}',
        ),
        (
            "reschedule_appointment",
            {"appointment_id": "a9", "new_slot_id": "s2"},
            '{"status": "pending_client_persist", "operation": "reschedule_appointment", "appointment_id": "a9", '
            '"new_slot_id": "s2"}',
        ),
    ],
)
async def test_stub_replies(tool, arguments, reply):
    assert await invoke(getattr(slotbook, tool), arguments) == reply


def test_payload_keeps_the_callers_order_skips_none_and_escapes_as_json():
    text = slotbook._stub_payload("op", z="1", a=None, m='aspas " barra \\ quebra\n', ç="ç")
    assert text == (
        '{"status": "pending_client_persist", "operation": "op", "z": "1", '
        '"m": "aspas \\" barra \\\\ quebra\\n", "ç": "ç"}'
    )
    assert json.loads(text)["m"] == 'aspas " barra \\ quebra\n'
    assert slotbook._stub_payload(operation="x") == '{"status": "pending_client_persist", "operation": "x"}'


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: slotbook._stub_payload(None), "Argument 'operation' has incorrect type (expected str, got NoneType)"),
        (lambda: slotbook._stub_payload(3, a="x"), "Argument 'operation' has incorrect type (expected str, got int)"),
        (lambda: slotbook._stub_payload("op", when=object()), "is not JSON serializable"),
    ],
)
def test_payload_errors(call, error):
    with pytest.raises(TypeError, match=error.replace("(", r"\(").replace(")", r"\)")):
        call()


def _named(name):
    return SimpleNamespace(name=name)


@pytest.mark.parametrize(
    ("switches", "kept"),
    [
        ({}, NAMES),
        ({"allow_cancel": False}, ["list_available_slots", "create_appointment", "reschedule_appointment"]),
        ({"allow_create": False}, ["list_available_slots", "cancel_appointment", "reschedule_appointment"]),
        ({"allow_reschedule": 0}, ["list_available_slots", "create_appointment", "cancel_appointment"]),
        ({"allow_create": None, "allow_reschedule": "", "allow_cancel": []}, ["list_available_slots"]),
        ({"allow_create": "sim"}, NAMES),
    ],
)
def test_filter_slotbook(switches, kept):
    result = slotbook.filter_slotbook(slotbook.SLOTBOOK, **switches)
    assert [t.name for t in result] == kept
    assert result is not slotbook.SLOTBOOK
    assert [t.name for t in slotbook.SLOTBOOK] == NAMES


def test_filter_returns_a_new_list_even_when_nothing_is_removed():
    tools = [_named("a"), _named("b")]
    result = slotbook.filter_slotbook(tools)
    assert result == tools and result is not tools
    result.pop()
    assert len(tools) == 2


def test_filter_gates_consumer_tools_by_name_only():
    own_cancel, other, nameless = _named("cancel_appointment"), _named("Cancel_Appointment"), object()
    numbered = _named(7)
    tools = [own_cancel, other, nameless, numbered, slotbook.list_available_slots]
    assert slotbook.filter_slotbook(tools, allow_cancel=False) == [other, nameless, numbered,
                                                                    slotbook.list_available_slots]


class _NameFails:
    """A tool whose ``name`` cannot be read."""

    def __init__(self, error):
        self.error = error

    @property
    def name(self):
        raise self.error


def test_a_name_that_fails_to_read_is_not_taken_for_a_missing_one():
    # Only a missing attribute means "no name"; any other failure is the tool's
    # own fault and must reach the caller instead of passing the gate silently.
    missing = _NameFails(AttributeError("name"))
    assert slotbook.filter_slotbook([missing], allow_cancel=False) == [missing]
    broken = _NameFails(RuntimeError("registry down"))
    with pytest.raises(RuntimeError, match="registry down"):
        slotbook.filter_slotbook([broken], allow_cancel=False)


@pytest.mark.parametrize("bad", [tuple(slotbook.SLOTBOOK), None, "create_appointment"])
def test_filter_refuses_anything_but_a_list(bad):
    with pytest.raises(TypeError, match=r"^Argument 'tools' has incorrect type \(expected list, got "):
        slotbook.filter_slotbook(bad)
    with pytest.raises(TypeError):
        slotbook.filter_slotbook(slotbook.SLOTBOOK, False)  # the switches are keyword-only


@pytest.mark.parametrize(
    ("switches", "labels"),
    [
        ({}, []),
        ({"allow_cancel": False}, ["cancel_appointment"]),
        (
            {"allow_cancel": False, "allow_create": False, "allow_reschedule": False},
            ["create_appointment", "reschedule_appointment", "cancel_appointment"],
        ),
        ({"allow_reschedule": None}, ["reschedule_appointment"]),
    ],
)
def test_disabled_action_labels(switches, labels):
    assert slotbook.disabled_action_labels(**switches) == labels
    kept = {t.name for t in slotbook.filter_slotbook(slotbook.SLOTBOOK, **switches)}
    # The actions the prompt declares unavailable are exactly the tools removed.
    assert set(labels) == set(NAMES) - kept


def test_disabled_action_labels_takes_no_positional_argument():
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        slotbook.disabled_action_labels(False)
