"""Wrong calls and live defaults of the package's callables, against Python twins.

Each callable is compared with a Python function compiled from its
``inspect.signature`` (same parameter names, kinds, defaults and qualified
name): every wrong call must raise what the twin raises on the running
interpreter, type and text, whatever the interpreter's version words.
"""

from __future__ import annotations

import gc
import inspect
import itertools
import weakref

import pytest

from zorvane import _coretest as core
from zorvane.agents import slotbook
from zorvane.agents.feedback import storage
from zorvane.tuning import mapping
from zorvane.utils import quota, throttle


def python_twin(fn, qualname=None, returning=False):
    """A `def` with fn's signature whose body does nothing (or returns its
    parameters' values, in order)."""
    sig = inspect.signature(fn)
    defaults = {}
    text, star = [], False
    params = list(sig.parameters.values())
    for i, p in enumerate(params):
        if i and params[i - 1].kind is p.POSITIONAL_ONLY and p.kind is not p.POSITIONAL_ONLY:
            text.append("/")
        prefix = ""
        if p.kind is p.VAR_POSITIONAL:
            prefix, star = "*", True
        elif p.kind is p.VAR_KEYWORD:
            prefix = "**"
        elif p.kind is p.KEYWORD_ONLY and not star:
            text.append("*")
            star = True
        item = prefix + p.name
        if p.default is not p.empty:
            defaults[p.name] = p.default
            item += f"=__defaults__[{p.name!r}]"
        text.append(item)
    if params and params[-1].kind is p.POSITIONAL_ONLY:
        text.append("/")
    name = fn.__name__
    ns = {"__defaults__": defaults}
    body = f"return ({''.join(p + ', ' for p in sig.parameters)})" if returning else "pass"
    exec(f"def {name}({', '.join(text)}): {body}", ns)
    twin = ns[name]
    twin.__qualname__ = qualname or fn.__qualname__
    return twin


def outcome(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return type(e), str(e)
    return None


def wrong_calls(sig):
    """Argument lists that get every binding fault of `sig` and their combinations."""
    params = list(sig.parameters.values())
    positional = [p.name for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    keyword_only = [p.name for p in params if p.kind is p.KEYWORD_ONLY]
    required_kw = {n: n for n in keyword_only if sig.parameters[n].default is sig.parameters[n].empty}
    names = positional + keyword_only
    # Misspelt names (the interpreter may suggest the right one).
    near = [n[:-1] if len(n) > 2 else n + "x" for n in (names[-1:] + list(required_kw)[:1])]
    surplus = list(range(len(positional) + 2))
    calls = [
        ((), {}),
        (tuple(surplus), {}),
        (tuple(surplus[:-1]), {}),
        (tuple(surplus), {"zz": 1}),
        (tuple(surplus), dict(required_kw)),
        (tuple(surplus), {**required_kw, **{n: 0 for n in keyword_only}}),
        ((), {"zz": 1}),
        *(((), {n: 1}) for n in near),
        *((tuple(positional), {n: 1}) for n in near),
        (tuple(positional), {}),
        (tuple(positional), {"zz": 1, **required_kw}),
        ((), dict(required_kw)),
    ]
    for count in range(1, len(positional) + 1):
        given = tuple(range(count))
        calls.append((given, {positional[0]: 0}))  # a value twice
        calls.append((given, {positional[0]: 0, "zz": 1}))
        calls.append((given, {positional[-1]: 0, **required_kw}))
    for left_out in positional:
        calls.append(((), {n: 0 for n in positional if n != left_out}))
    for a, b in itertools.combinations(keyword_only, 2):
        calls.append((tuple(positional), {a: 0}))
        calls.append((tuple(positional), {b: 0, "zz": 1}))
    return calls


class Instance:
    """What a method's twin gets as `self`."""


PLAIN = [
    core.describe, core.pair, core.five, core.ten, core.nothing, core.add_numbers, core.spread, core.strict,
    core.city_weather, core.relay_chain, mapping.get_yaml_for_agent, storage._gerar_protocolo,
    slotbook._stub_payload, slotbook.filter_slotbook, slotbook.disabled_action_labels,
]


def plain_cases():
    for fn in PLAIN:
        twin = python_twin(fn)
        for args, kwargs in wrong_calls(inspect.signature(fn)):
            if outcome(lambda: twin(*args, **kwargs)) is None:
                continue  # a call that binds runs the real function: not this test's concern
            yield pytest.param(fn, twin, args, kwargs, id=f"{fn.__qualname__}{args}{kwargs}")


@pytest.mark.parametrize("fn, twin, args, kwargs", list(plain_cases()))
def test_a_wrong_call_of_a_function_raises_what_python_raises(fn, twin, args, kwargs):
    assert outcome(lambda: fn(*args, **kwargs)) == outcome(lambda: twin(*args, **kwargs))


def limiters():
    return [throttle.Throttle(5, 60), quota.QuotaLimiter(100, 60)]


def method_cases():
    for limiter in limiters():
        cls = type(limiter)
        for name in ["check", "is_allowed", "record", "reset", "get_stats", "reset_all", "__init__"]:
            method = getattr(cls, name, None)
            if method is None:
                continue
            twin = python_twin(method, f"{cls.__qualname__}.{name}")
            for args, kwargs in wrong_calls(inspect.signature(method)):
                args = args[1:]  # the instance is the first positional argument
                if outcome(lambda: twin(Instance(), *args, **kwargs)) is None:
                    continue
                yield pytest.param(cls, name, twin, args, kwargs, id=f"{cls.__qualname__}.{name}{args}{kwargs}")


@pytest.mark.parametrize("cls, name, twin, args, kwargs", list(method_cases()))
def test_a_wrong_call_of_a_method_raises_what_python_raises(cls, name, twin, args, kwargs):
    instance = cls(5, 60)
    assert outcome(lambda: getattr(instance, name)(*args, **kwargs)) == outcome(
        lambda: twin(Instance(), *args, **kwargs))


def error_cases():
    for cls in [throttle.RateLimitExceededError, quota.QuotaExceededError]:
        twin = python_twin(cls.__init__, f"{cls.__qualname__}.__init__")
        for args, kwargs in wrong_calls(inspect.signature(cls.__init__)):
            args = args[1:]
            if outcome(lambda: twin(Instance(), *args, **kwargs)) is None:
                continue
            yield pytest.param(cls, twin, args, kwargs, id=f"{cls.__qualname__}{args}{kwargs}")


@pytest.mark.parametrize("cls, twin, args, kwargs", list(error_cases()))
def test_a_wrong_call_of_an_error_class_raises_what_python_raises(cls, twin, args, kwargs):
    assert outcome(lambda: cls(*args, **kwargs)) == outcome(lambda: twin(Instance(), *args, **kwargs))


@pytest.mark.parametrize("call", [
    lambda f: f(**{"a": 1, "b": 2, "\udcff": 3}),
    lambda f: f(1, 2, **{"ab": 3}),
    lambda f: f(1, b=2, a=3),
])
def test_keywords_no_parameter_is_named_after_are_refused_as_python_refuses_them(call):
    twin = python_twin(core.pair)
    assert outcome(lambda: call(core.pair)) == outcome(lambda: call(twin))


def test_the_issue_s_examples_read_as_python_s():
    error = outcome(lambda: throttle.RateLimitExceededError())
    assert error == (TypeError, "RateLimitExceededError.__init__() missing 4 required positional arguments: "
                                "'user_id', 'max_requests', 'window_seconds', and 'retry_after'")
    assert outcome(lambda: storage._gerar_protocolo(0, 1, 2))[1] == (
        "_gerar_protocolo() takes from 0 to 1 positional arguments but 3 were given")


# -- defaults that take effect ----------------------------------------------------------------

@pytest.fixture
def restore_defaults():
    saved = [(fn, fn.__defaults__, dict(fn.__kwdefaults__ or {}) or None)
             for fn in (core.describe, core.strict, core.spread)]
    yield
    for fn, defaults, kwdefaults in saved:
        fn.__defaults__, fn.__kwdefaults__ = defaults, kwdefaults


ASSIGNMENTS = [
    pytest.param(core.describe, "__defaults__", (7, 0.5), ("x",), {}, id="positional replaced"),
    pytest.param(core.describe, "__defaults__", (1, 2, 7, 0.5), ("x",), {}, id="longer tuple: its last items"),
    pytest.param(core.describe, "__defaults__", (0.5,), ("x",), {}, id="shorter: count required"),
    pytest.param(core.describe, "__defaults__", None, ("x",), {}, id="removed"),
    pytest.param(core.describe, "__defaults__", (), ("x",), {}, id="empty"),
    pytest.param(core.strict, "__kwdefaults__", {"limit": 9}, ("x",), {"key": 1}, id="keyword replaced"),
    pytest.param(core.strict, "__kwdefaults__", {"key": "k"}, ("x",), {}, id="keyword-only made optional"),
    pytest.param(core.strict, "__kwdefaults__", None, ("x",), {"key": 1}, id="keyword removed"),
    pytest.param(core.spread, "__defaults__", (1, 2), (), {"key": 0}, id="every positional optional"),
    pytest.param(core.spread, "__kwdefaults__", {}, (1,), {"key": 0}, id="keyword dict emptied"),
]


@pytest.mark.parametrize("fn, attribute, value, args, kwargs", ASSIGNMENTS)
def test_an_assigned_default_takes_effect_as_in_python(restore_defaults, fn, attribute, value, args, kwargs):
    twin = python_twin(fn, returning=True)
    for target in (fn, twin):
        setattr(target, attribute, value)
    assert getattr(fn, attribute) == getattr(twin, attribute)
    assert outcome(lambda: fn(*args, **kwargs)) == outcome(lambda: twin(*args, **kwargs))
    if outcome(lambda: twin(*args, **kwargs)) is None:
        assert fn(*args, **kwargs) == twin(*args, **kwargs)


def test_the_kwdefaults_dict_is_live_as_python_s(restore_defaults):
    core.strict.__kwdefaults__["limit"] = 11
    assert core.strict("x", key=1) == ("x", 1, 11)
    del core.strict.__kwdefaults__["limit"]
    twin = python_twin(core.strict)  # from the signature as it now stands: no default
    assert outcome(lambda: core.strict("x", key=1)) == outcome(lambda: twin("x", key=1))


def test_an_assigned_default_is_checked_as_a_given_value(restore_defaults):
    core.describe.__defaults__ = ("3", None)
    with pytest.raises(TypeError, match=r"^Argument 'count' has incorrect type \(expected int, got str\)$"):
        core.describe("x")
    core.describe.__defaults__ = (2.9, 1)
    assert core.describe("x")[1:3] == (2, 1.0)


def test_a_package_function_honours_its_new_default():
    fn = storage._gerar_protocolo
    saved = fn.__defaults__
    try:
        fn.__defaults__ = ("ZZZ",)
        assert fn().startswith("ZZZ-")
    finally:
        fn.__defaults__ = saved


@pytest.mark.parametrize("attribute, value", [
    ("__defaults__", [1]), ("__defaults__", {"a": 1}), ("__kwdefaults__", (1,)), ("__kwdefaults__", [("a", 1)]),
])
def test_a_default_of_another_type_is_refused_with_python_s_text(restore_defaults, attribute, value):
    twin = python_twin(core.describe)
    before = getattr(core.describe, attribute)
    expected = outcome(lambda: setattr(twin, attribute, value))
    assert outcome(lambda: setattr(core.describe, attribute, value)) == expected
    assert expected[0] is TypeError
    assert getattr(core.describe, attribute) == before


def test_deleting_defaults_removes_them_and_is_audited_as_python_s(restore_defaults):
    import sys
    events = []

    def hook(event, args):
        if event.startswith("object.__") and args and args[0] is core.describe:
            events.append((event, args[1:]))

    sys.addaudithook(hook)
    core.describe.__defaults__ = (1, 2.0)
    del core.describe.__defaults__
    core.describe.__kwdefaults__ = None
    assert core.describe.__defaults__ is None and core.describe.__kwdefaults__ is None
    assert events == [("object.__setattr__", ("__defaults__", (1, 2.0))),
                      ("object.__delattr__", ("__defaults__",)),
                      ("object.__delattr__", ("__kwdefaults__",))]
    assert outcome(lambda: core.describe("x")) == outcome(lambda: python_twin(core.describe)("x"))


# -- typed accessors check what they assume ----------------------------------------------------

class MyStr(str):
    pass


@pytest.mark.parametrize("kind, good, bad, expected", [
    ("str", MyStr("x"), b"x", "str"),
    ("opt_str", None, 1, "str or None"),
    ("integer", True, 1.5, "int"),
    ("int_", 7, "7", "int"),
    ("real", 1.5, 2, "float"),
    ("list", [1], (1,), "list"),
    ("opt_list", None, (1,), "list or None"),
    ("dict", {"a": 1}, [("a", 1)], "dict"),
    ("opt_dict", None, [], "dict or None"),
])
def test_a_typed_accessor_refuses_a_value_of_another_type(kind, good, bad, expected):
    assert core.read_as(good, kind) == good
    with pytest.raises(SystemError) as info:
        core.read_as(bad, kind)
    assert str(info.value) == (f"read_as(): parameter 'value' is read as {expected} but holds "
                               f"{type(bad).__name__}")


def test_keywords_in_any_order_bind_a_fast_method_and_an_error_class():
    limiter = quota.QuotaLimiter(100, 60)
    limiter.record(tokens=30, key="k")
    assert limiter.get_stats(key="k")["tokens_in_window"] == 30
    error = throttle.RateLimitExceededError("u", 5, retry_after=2, window_seconds=60)
    assert (error.user_id, error.max_requests, error.window_seconds, error.retry_after) == ("u", 5, 60, 2.0)


def test_a_default_outlives_its_reassignment_during_the_call(restore_defaults):
    # The call owns the defaults it took: a check that runs Python code (a
    # truth value's __bool__) drops the only other reference to the next one.
    class Flag:
        def __bool__(self):
            core.describe.__kwdefaults__ = None
            gc.collect()
            return True

    core.describe.__kwdefaults__ = {"flag": Flag(), "items": [1, 2], "mapping": {"a": [3]}}
    assert core.describe("x") == ("x", 0, None, True, [1, 2], {"a": [3]}, {})


def test_a_function_whose_defaults_lead_back_to_it_is_collected():
    fn = core.make_holder(None)
    fn.__defaults__ = (fn,)
    fn.__kwdefaults__ = {"self": fn}
    alive = weakref.ref(fn)
    del fn
    gc.collect()
    assert alive() is None
