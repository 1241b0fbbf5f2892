"""Function-like objects of the core as inspect, typing and the agents SDK see them."""

from __future__ import annotations

import copy
import dataclasses
import functools
import inspect
import json
import pickle
import types
import typing

import pytest

from zorvane import _coretest as core
from zorvane.tuning import mapping
from zorvane.utils import profiles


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


# -- copy, pickle and construction, as for Python functions ------------------------------

PACKAGE_FUNCTIONS = [
    pytest.param(lambda: core.describe, id="module function"),
    pytest.param(lambda: core.city_weather, id="async function"),
    pytest.param(lambda: core.Point.norm1, id="method"),
    pytest.param(lambda: core.LimitError.__init__, id="record __init__"),
    pytest.param(lambda: mapping.get_yaml_for_agent, id="package module function"),
]


@pytest.mark.parametrize("get", PACKAGE_FUNCTIONS)
def test_copies_are_the_function_and_pickles_refer_to_it(get):
    fn = get()
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_a_bound_method_pickles_and_copies_as_a_python_one():
    point = core.Point(3, -4)
    assert pickle.loads(pickle.dumps(point.norm1))() == 7
    assert copy.copy(point.norm1)() == 7
    moved = copy.deepcopy(point.norm1)
    assert moved() == 7 and moved.__self__ is not point and moved.__func__ is core.Point.norm1


def python_local(value):
    def held():
        return value

    held.__qualname__ = "make_holder.<locals>.held"
    held.__module__ = core.__name__
    return held


def test_a_local_function_copies_as_itself_and_refuses_pickle_as_python_does():
    fn = core.make_holder(5)
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    with pytest.raises(Exception) as expected:
        pickle.dumps(python_local(5))
    with pytest.raises(type(expected.value)) as refused:
        pickle.dumps(fn)
    assert str(refused.value) == str(expected.value)


@dataclasses.dataclass
class Network:
    name: str
    loader: typing.Any
    tools: list


def test_a_record_holding_package_functions_copies_and_converts():
    loader = profiles.create_profiles(lambda user_id: {"id": user_id})
    network = Network("rede", loader, [core.describe, mapping.get_yaml_for_agent])
    assert dataclasses.asdict(network) == {"name": "rede", "loader": loader, "tools": network.tools}
    deep = copy.deepcopy(network)
    assert deep.loader is loader and deep.tools == network.tools and deep.tools is not network.tools
    assert pickle.loads(pickle.dumps(network.tools)) == network.tools


def a_python_function():
    pass


@pytest.mark.parametrize("build", [
    pytest.param(lambda t: t(), id="calling the type"),
    pytest.param(lambda t: t.__new__(t), id="its __new__"),
    pytest.param(lambda t: object.__new__(t), id="object.__new__"),
    pytest.param(lambda t: type("Sub", (t,), {}), id="a subclass"),
])
def test_the_function_type_is_not_built_from_python(build):
    with pytest.raises(TypeError):
        build(type(core.describe))
    assert core.describe("a")[0] == "a"


def test_the_type_is_named_as_python_s_function_in_errors():
    fn_type = type(core.describe)
    assert (fn_type.__module__, fn_type.__name__, fn_type.__qualname__) == ("zorvane", "function", "function")
    with pytest.raises(AttributeError) as expected:
        a_python_function.nope  # noqa: B018
    with pytest.raises(AttributeError) as got:
        core.describe.nope  # noqa: B018
    assert str(got.value) == str(expected.value)
    with pytest.raises(TypeError, match=r"expected str, got function\)"):
        core.describe(core.describe)
    assert repr(core.describe) == f"<function describe at {id(core.describe):#x}>"


# -- the call protocol ---------------------------------------------------------------------

TEN = ("a", "b", "c", "d", "e", "f", "g", "h", "i", "j")


@pytest.mark.parametrize("call", [
    pytest.param(lambda fn_, *a, **k: fn_(*a, **k), id="direct"),
    pytest.param(lambda fn_, *a, **k: functools.partial(fn_, *a)(**k), id="partial"),
    pytest.param(lambda fn_, *a, **k: fn_.__call__(*a, **k), id="__call__"),
    pytest.param(lambda fn_, *a, **k: type(fn_).__call__(fn_, *a, **k), id="type's __call__"),
    pytest.param(lambda fn_, *a, **k: fn_(*a, **{"".join(n): v for n, v in k.items()}), id="names built at run time"),
])
def test_every_way_of_calling_binds_alike(call):
    assert call(core.describe, "a", 2, flag=1, mapping={}, zz=3) == ("a", 2, None, True, None, {}, {"zz": 3})
    assert call(core.pair, b=2, a=1) == 1
    assert call(core.ten, 0, 1, 2, j=9, f=5) == (0, 1, 2, None, None, 5, None, None, None, 9)
    with pytest.raises(TypeError, match=r"^ten\(\) got multiple values for argument 'a'$"):
        call(core.ten, 0, a=1)


@pytest.mark.parametrize("call, message", [
    (lambda: core.nothing(1), "nothing() takes 0 positional arguments but 1 was given"),
    (lambda: core.pair(1), "pair() missing 1 required positional argument: 'b'"),
    (lambda: core.five(1, 2), "five() missing 3 required positional arguments: 'c', 'd', and 'e'"),
    (lambda: core.five(1, 2, 3, e=5), "five() missing 1 required positional argument: 'd'"),
    (lambda: core.ten(*range(11)), "ten() takes from 0 to 10 positional arguments but 11 were given"),
    (lambda: core.ten(k=1), "ten() got an unexpected keyword argument 'k'"),
    (lambda: core.describe(flag=1), "describe() missing 1 required positional argument: 'text'"),
])
def test_wrong_calls_word_their_errors_as_before(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_method_called_through_the_instance_gets_it_first():
    point = core.Point(1, 2)
    assert point.norm1() == 3 == core.Point.norm1(point) == types.MethodType(core.Point.norm1, point)()
    with pytest.raises(TypeError, match=r"^Point\.norm1\(\) takes 1 positional argument but 2 were given$"):
        point.norm1(5)
