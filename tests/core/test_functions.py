"""Function-like objects of the core as inspect, typing and the agents SDK see them."""

from __future__ import annotations

import inspect
import json
import typing

import pytest

from zorvane import _coretest as core


class MyStr(str):
    pass


def test_signature_and_hints_match_the_table():
    sig = inspect.signature(core.describe)
    assert str(sig) == (
        "(text: 'str', count: 'int' = 0, ratio: 'Optional[float]' = None, *, flag: 'bool' = False, "
        "items: 'Optional[List[Any]]' = None, mapping: 'Optional[Dict[str, Any]]' = None, **extra) -> 'tuple'"
    )
    hints = typing.get_type_hints(core.describe)
    assert hints["ratio"] == typing.Optional[float]
    assert hints["mapping"] == typing.Optional[typing.Dict[str, typing.Any]]
    assert core.describe.__name__ == "describe"
    assert core.describe.__module__ == "zorvane._coretest"
    assert core.describe.__globals__ is vars(core)
    assert core.describe.__defaults__ == (0, None)
    assert core.describe.__kwdefaults__ == {"flag": False, "items": None, "mapping": None}


# The same function written in Python, with postponed evaluation of annotations.
PYTHON_TWIN = """
from __future__ import annotations
from typing import Any, Dict, List, Optional

def describe(text: str, count: int = 0, ratio: Optional[float] = None, *, flag: bool = False,
             items: Optional[List[Any]] = None, mapping: Optional[Dict[str, Any]] = None, **extra) -> tuple:
    pass
"""


def test_declared_types_are_published_as_a_python_module_publishes_them():
    twin = {}
    exec(compile(PYTHON_TWIN, "<twin>", "exec"), twin)
    assert core.describe.__annotations__ == twin["describe"].__annotations__
    assert all(type(text) is str for text in core.describe.__annotations__.values())
    assert str(inspect.signature(core.describe)) == str(inspect.signature(twin["describe"]))
    assert typing.get_type_hints(core.describe) == typing.get_type_hints(twin["describe"])
    # the typing names the texts use are in the module's namespace, as its imports would put them
    assert all(vars(core)[name] is getattr(typing, name) for name in ("Any", "Dict", "List", "Optional"))


def test_a_name_bound_only_for_type_checking_fails_as_in_python():
    twin = {}
    exec(compile("from __future__ import annotations\ndef f(x: NotBound) -> None: pass\n", "<twin>", "exec"), twin)
    with pytest.raises(NameError) as python_error:
        typing.get_type_hints(twin["f"])
    with pytest.raises(NameError) as native_error:
        typing.get_type_hints(core.declared_elsewhere)
    assert core.declared_elsewhere.__annotations__ == {"x": "NotBound", "return": "None"}
    assert str(native_error.value) == str(python_error.value)


@pytest.mark.parametrize(
    "function, is_coroutine",
    [(core.city_weather, True), (core.relay, True), (core.add_numbers, False), (core.describe, False)],
)
def test_coroutine_functions_are_recognised(function, is_coroutine):
    assert inspect.iscoroutinefunction(function) is is_coroutine
    assert inspect.isroutine(function)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.describe(5), "Argument 'text' has incorrect type (expected str, got int)"),
        (lambda: core.describe(MyStr("x")), "Argument 'text' has incorrect type (expected str, got MyStr)"),
        (lambda: core.describe(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (lambda: core.describe("x", "3"), "Argument 'count' has incorrect type (expected int, got str)"),
        (lambda: core.describe("x", items=(1,)), "Argument 'items' has incorrect type (expected list, got tuple)"),
        (lambda: core.describe("x", mapping=[]), "Argument 'mapping' has incorrect type (expected dict, got list)"),
        (lambda: core.describe(), "describe() missing 1 required positional argument: 'text'"),
        (lambda: core.describe("a", 1, 2, 3), "describe() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: core.describe("a", text="b"), "describe() got multiple values for argument 'text'"),
        (lambda: core.add_numbers(1, c=2), "add_numbers() got an unexpected keyword argument 'c'"),
    ],
)
def test_bad_calls_raise_type_error_before_any_work(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_async_checks_run_at_the_call_before_any_coroutine_exists():
    with pytest.raises(TypeError, match="Argument 'city' has incorrect type"):
        core.city_weather(MyStr("Recife"))  # no coroutine object left behind to warn about


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a",), ("a", 0, None, False, None, None, {})),
        (("a", 2.9, 3), ("a", 2, 3.0, False, None, None, {})),
        (("a", -2.9, True), ("a", -2, 1.0, False, None, None, {})),
    ],
)
def test_numbers_convert_and_truth_values_accept_anything(args, expected):
    assert core.describe(*args) == expected
    assert core.describe("a", flag=[1], extra=5)[3] is True
    assert core.describe("a", flag="")[3] is False
    assert core.describe("a", zz=1)[6] == {"zz": 1}


def test_binds_as_a_method_and_subclasses_keep_it():
    point = core.Point(3, -4)
    assert point.norm1() == 7

    class Shifted(core.Point):
        def shifted(self):
            return core.Point(self.x + 1, self.y)

    assert Shifted(1, 1).shifted().norm1() == 3
    assert inspect.signature(core.Point.norm1).parameters.keys() == {"self"}


def test_late_lookup_sees_a_replaced_collaborator(monkeypatch):
    assert core.late_call(5) == "5"
    monkeypatch.setattr(core, "collaborator", lambda v: v * 2)
    assert core.late_call(5) == 10


def test_environment_goes_through_os_environ(monkeypatch):
    monkeypatch.setenv("ZORVANE_CORETEST_VAR", "ção")
    assert core.read_env("ZORVANE_CORETEST_VAR") == "ção"
    monkeypatch.delenv("ZORVANE_CORETEST_VAR")
    assert core.read_env("ZORVANE_CORETEST_VAR") is None


def test_log_arguments_stay_unformatted(caplog):
    caplog.set_level("INFO", logger="zorvane._coretest")
    core.log_twice("ção")
    first, second = caplog.records
    assert first.name == "zorvane._coretest"
    assert (first.msg, first.args, first.getMessage()) == ("first %s of %d", ("ção", 2), "first ção of 2")
    assert second.levelname == "WARNING" and second.getMessage() == "second 'ção'"


def test_function_tool_reads_name_description_and_schema():
    from agents import FunctionTool, function_tool

    tool = function_tool(core.city_weather)
    assert isinstance(tool, FunctionTool)
    assert tool.name == "city_weather"
    assert tool.description == "Informa o tempo numa cidade."
    schema = tool.params_json_schema
    assert schema["required"] == ["city"]
    assert schema["properties"]["city"]["type"] == "string"
    assert schema["properties"]["city"]["description"] == "Nome da cidade."

    sync_tool = function_tool(core.add_numbers)
    props = sync_tool.params_json_schema["properties"]
    assert props["a"]["type"] == "integer" and props["b"]["default"] == 1
    json.dumps(sync_tool.params_json_schema)


class Attributes:
    present = 1

    @property
    def missing(self):
        raise AttributeError("missing")

    @property
    def broken(self):
        raise KeyError("broken")

    @property
    def interrupted(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("name", ["present", "missing", "absent", "broken", "interrupted"])
def test_attribute_test_follows_the_interpreter(name):
    try:
        expected = hasattr(Attributes(), name)
    except BaseException as error:  # noqa: BLE001 - the interpreter's outcome is the reference
        with pytest.raises(type(error)):
            core.has_attribute(Attributes(), name)
    else:
        assert core.has_attribute(Attributes(), name) is expected
