"""Verdict records: AgentSignal and the subclasses signal_subclass declares."""

from __future__ import annotations

import typing
from collections import OrderedDict

import pydantic
import pytest

from zorvane.multiagent import signal
from zorvane.multiagent.signal import AgentSignal, signal_subclass

BASE = {"agent_name": "a", "verdict": "approve", "confidence": 0, "reasoning": ""}
BASE_FIELDS = ["agent_name", "verdict", "confidence", "reasoning", "metadata"]


def test_agent_signal_is_a_plain_pydantic_model():
    assert AgentSignal.__bases__ == (pydantic.BaseModel,)
    assert AgentSignal.__module__ == "zorvane.multiagent.signal"
    assert AgentSignal.__annotations__ == {
        "agent_name": "str", "verdict": "VerdictLiteral", "confidence": "int", "reasoning": "str",
        "metadata": "Dict[str, Any]",
    }
    assert list(AgentSignal.model_json_schema()["properties"]) == BASE_FIELDS
    assert AgentSignal.model_json_schema()["properties"]["verdict"]["enum"] == [
        "approve", "reject", "neutral", "escalate"]
    assert typing.get_args(signal.VerdictLiteral) == ("approve", "reject", "neutral", "escalate")
    # Unknown keys are ignored, JSON goes both ways.
    record = AgentSignal.model_validate_json('{"agent_name": "a", "verdict": "reject", "confidence": 7, '
                                             '"reasoning": "r", "extra": 1}')
    assert list(record.model_dump()) == BASE_FIELDS
    assert AgentSignal.model_validate_json(record.model_dump_json()) == record


@pytest.mark.parametrize(
    "change, valid",
    [
        ({}, True),
        ({"confidence": 100}, True),
        ({"confidence": -1}, False),
        ({"confidence": 101}, False),
        ({"confidence": 50.5}, False),
        ({"verdict": "maybe"}, False),
        *[({name: None}, False) for name in ("agent_name", "verdict", "confidence", "reasoning")],
    ],
)
def test_agent_signal_bounds_and_required_fields(change, valid):
    data = {**BASE, **change}
    data = {k: v for k, v in data.items() if v is not None}
    if valid:
        assert AgentSignal(**data).model_dump()["confidence"] == data["confidence"]
    else:
        with pytest.raises(pydantic.ValidationError):
            AgentSignal(**data)


def test_each_signal_gets_its_own_metadata_mapping():
    first, second = AgentSignal(**BASE), AgentSignal(**BASE)
    first.metadata["k"] = 1
    assert second.metadata == {}


def test_host_code_subclasses_agent_signal():
    class Vote(AgentSignal):
        weight: float = 1.0

    vote = Vote(**BASE, weight=2)
    assert list(vote.model_dump()) == BASE_FIELDS + ["weight"]
    with pytest.raises(pydantic.ValidationError):
        Vote(**{**BASE, "confidence": 101})


def test_signal_subclass_appends_fields_in_the_order_given():
    risk = signal_subclass("RiskSignal", {"exposure": float, "note": (str, ""), "limit": (int, ...)})
    assert issubclass(risk, AgentSignal) and risk.__name__ == "RiskSignal"
    assert risk.__module__ == "zorvane.multiagent.signal"
    assert list(risk.model_fields) == BASE_FIELDS + ["exposure", "note", "limit"]
    required = {name for name, info in risk.model_fields.items() if info.is_required()}
    assert required == {"agent_name", "verdict", "confidence", "reasoning", "exposure", "limit"}
    record = risk(**BASE, exposure=1.5, limit=3)
    assert record.note == "" and list(record.model_dump())[-3:] == ["exposure", "note", "limit"]
    # The base rules still hold for the subclass.
    for bad in ({"confidence": 101}, {"verdict": "unknown"}):
        with pytest.raises(pydantic.ValidationError):
            risk(**{**BASE, **bad}, exposure=1.0, limit=1)


def test_signal_subclass_takes_any_mapping_and_builds_a_new_class_each_time():
    empty = signal_subclass("Empty", {})
    assert list(empty.model_fields) == BASE_FIELDS and empty.__name__ == "Empty"
    assert signal_subclass("Same", {"x": int}) is not signal_subclass("Same", {"x": int})

    class ItemsOnly:
        def items(self):
            return iter([("b", int), ("a", (str, "z"))])

    for fields in (OrderedDict([("b", int), ("a", (str, "z"))]), ItemsOnly()):
        assert list(signal_subclass("Custom", fields).model_fields)[-2:] == ["b", "a"]


@pytest.mark.parametrize(
    "name, fields, error, text",
    [
        (None, {}, TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (type("Name", (str,), {})("X"), {}, TypeError, "expected str, got Name"),
        (3, {}, TypeError, "expected str, got int"),
        ("X", None, AttributeError, "'NoneType' object has no attribute 'items'"),
        ("X", [("a", int)], AttributeError, "'list' object has no attribute 'items'"),
        ("X", type("Odd", (), {"items": lambda self: [("a", int, 1)]})(), ValueError,
         "too many values to unpack (expected 2)"),
        ("X", type("Odd", (), {"items": lambda self: ["a"]})(), ValueError,
         "not enough values to unpack (expected 2, got 1)"),
        ("X", {"__base__": int}, TypeError, "got multiple values for keyword argument '__base__'"),
        ("X", {1: int}, TypeError, "keywords must be strings"),
    ],
)
def test_signal_subclass_refusals(name, fields, error, text):
    with pytest.raises(error) as info:
        signal_subclass(name, fields)
    assert text in str(info.value)


def test_specs_that_pydantic_refuses_pass_through():
    # A one-element tuple goes to create_model unchanged; pydantic decides.
    with pytest.raises(pydantic.errors.PydanticUserError):
        signal_subclass("Short", {"x": (int,)})


def test_module_names_and_signature():
    import inspect

    assert list(inspect.signature(signal_subclass).parameters) == ["name", "extra_fields"]
    assert signal_subclass.__annotations__ == {
        "name": "str", "extra_fields": "Mapping[str, FieldSpec]", "return": "Type[AgentSignal]"}
    assert typing.get_type_hints(signal_subclass)["return"] == typing.Type[AgentSignal]
    assert signal.FieldSpec == typing.Union[typing.Type[typing.Any], typing.Tuple[typing.Type[typing.Any],
                                                                                  typing.Any]]
