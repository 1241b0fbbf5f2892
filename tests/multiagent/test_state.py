"""Side-car state of an orchestration."""

from __future__ import annotations

import dataclasses
import re
import time

import pytest

from zorvane.multiagent import state
from zorvane.multiagent.state import MultiAgentState, new_state

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_state_is_a_plain_dataclass_with_fresh_defaults():
    assert dataclasses.is_dataclass(MultiAgentState) and MultiAgentState.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(MultiAgentState)] == [
        ("parent_call_id", "str"),
        ("agent_calls", "Dict[str, Union[BaseModel, str]]"),
        ("started_at", "float"),
    ]
    before = time.time()
    first, second = MultiAgentState(), new_state()
    assert type(second) is MultiAgentState
    assert before <= first.started_at <= second.started_at <= time.time()
    assert UUID4.match(first.parent_call_id) and UUID4.match(second.parent_call_id)
    assert first.parent_call_id != second.parent_call_id
    first.agent_calls["risk"] = "ok"
    assert second.agent_calls == {}
    assert first != second
    with pytest.raises(TypeError):
        hash(first)


def test_given_values_are_stored_unchanged():
    calls = {"risk": "ok"}
    held = MultiAgentState("id-1", calls, 1.5)
    assert held.agent_calls is calls and (held.parent_call_id, held.started_at) == ("id-1", 1.5)
    assert held == MultiAgentState(parent_call_id="id-1", agent_calls={"risk": "ok"}, started_at=1.5)
    assert repr(held) == "MultiAgentState(parent_call_id='id-1', agent_calls={'risk': 'ok'}, started_at=1.5)"


def test_new_child_is_fresh_and_leaves_the_parent_alone():
    parent = MultiAgentState("id-1", {"risk": "ok"}, 1.5)
    child = parent.new_child("risk")
    assert type(child) is MultiAgentState and child.agent_calls == {}
    assert child.parent_call_id != "id-1" and UUID4.match(child.parent_call_id)
    assert (parent.parent_call_id, parent.agent_calls, parent.started_at) == ("id-1", {"risk": "ok"}, 1.5)
    for bad in (None, 3, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'agent_name' has incorrect type"):
            parent.new_child(bad)


def test_the_identifier_factory_is_module_level(monkeypatch):
    monkeypatch.setattr(state.uuid, "uuid4", lambda: "fixed")
    assert state._new_call_id() == "fixed"
