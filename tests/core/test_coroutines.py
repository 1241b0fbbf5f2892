"""C++ coroutines of the core, driven by asyncio exactly like Python coroutines."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import inspect
import threading
import types
import warnings
import weakref

import pytest

from zorvane import _coretest as core


async def value_after(value, delay=0.001):
    await asyncio.sleep(delay)
    return value


async def fail_after(exc, delay=0.001):
    await asyncio.sleep(delay)
    raise exc


def test_object_is_a_coroutine():
    coro = core.relay(None)  # the body, which would await None, never runs
    try:
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert coro.__qualname__ == "relay"
        assert "relay" in repr(coro)
    finally:
        coro.close()


@pytest.mark.parametrize(
    "drive",
    [
        pytest.param(lambda c: c, id="awaited directly"),
        pytest.param(lambda c: asyncio.ensure_future(c), id="as a task"),
        pytest.param(lambda c: asyncio.wait_for(c, 5), id="under wait_for"),
        pytest.param(lambda c: asyncio.shield(c), id="under shield"),
    ],
)
async def test_result_comes_back(drive):
    assert await drive(core.relay(value_after(42))) == ("got", 42)


async def test_gather_runs_concurrently():
    started = asyncio.get_running_loop().time()
    results = await asyncio.gather(*(core.relay(value_after(i, 0.05)) for i in range(20)))
    assert results == [("got", i) for i in range(20)]
    assert asyncio.get_running_loop().time() - started < 0.5  # not one after the other


async def test_awaits_in_sequence_inside_one_frame():
    assert await core.relay_chain(value_after("a"), asyncio.sleep(0, "b")) == ("a", "b")


@pytest.mark.parametrize(
    "awaitable_factory",
    [
        pytest.param(lambda: value_after(7), id="python coroutine"),
        pytest.param(lambda: core.relay(value_after(7)), id="another C++ coroutine"),
        pytest.param(lambda: asyncio.ensure_future(value_after(7)), id="task"),
    ],
)
async def test_any_awaitable_can_be_awaited(awaitable_factory):
    result = await core.relay(awaitable_factory())
    assert result[0] == "got"


async def test_future_completed_later():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_later(0.01, fut.set_result, "late")
    assert await core.relay(fut) == ("got", "late")


async def test_not_awaitable_raises_type_error_inside():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await core.relay(42)


async def test_cancellation_reaches_the_awaited_object():
    seen = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("inner cancelled")
            raise

    task = asyncio.ensure_future(core.relay(inner()))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert seen == ["inner cancelled"]


async def test_cancellation_is_not_swallowed_by_ordinary_error_guards():
    task = asyncio.ensure_future(core.wrap_errors(asyncio.sleep(10)))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_wait_for_timeout_cancels_the_inner_future():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(core.relay(fut), 0.01)
    assert fut.cancelled()


async def test_python_error_crosses_with_traceback():
    with pytest.raises(KeyError) as info:
        await core.relay(fail_after(KeyError("k")))
    frames = [entry.name for entry in info.traceback]
    assert "fail_after" in frames


async def test_error_wrapped_in_cpp_keeps_cause_and_its_traceback():
    with pytest.raises(ValueError, match="wrapped: 'k'") as info:
        await core.wrap_errors(fail_after(KeyError("k")))
    cause = info.value.__cause__
    assert isinstance(cause, KeyError)
    assert info.value.__suppress_context__
    assert cause.__traceback__ is not None
    names = []
    tb = cause.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "fail_after" in names


async def test_cpp_error_reaches_python():
    with pytest.raises(ValueError, match="^bad$"):
        await core.fail("bad")


async def test_contextvars_are_the_callers():
    var = contextvars.ContextVar("var", default="unset")

    async def read():
        await asyncio.sleep(0)
        return var.get()

    var.set("caller")
    assert await core.relay(read()) == ("got", "caller")


async def test_runs_on_the_loop_thread():
    result = await core.city_weather("Recife")
    assert result.endswith(f"(thread {threading.get_ident()})")


def test_send_throw_close_protocol():
    coro = core.relay(asyncio.sleep(0, "x"))
    with pytest.raises(TypeError, match="non-None value to a just-started"):
        coro.send(1)
    yielded = coro.send(None)  # asyncio.sleep(0) yields None once
    assert yielded is None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ("got", "x")
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_throw_before_start_ends_the_coroutine():
    inner = value_after(1)
    coro = core.relay(inner)
    with pytest.raises(LookupError):
        coro.throw(LookupError("early"))
    inner.close()
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_throw_into_suspended_frame_goes_to_the_awaited_object():
    events = []

    async def inner():
        try:
            await asyncio.sleep(0)
        except LookupError:
            events.append("caught")
            return "recovered"

    coro = core.relay(inner())
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(LookupError)
    assert events == ["caught"]
    assert stop.value.value == ("got", "recovered")


def test_close_closes_the_awaited_object():
    events = []

    async def inner():
        try:
            await asyncio.sleep(0)
        finally:
            events.append("closed")

    coro = core.relay(inner())
    coro.send(None)
    coro.close()
    assert events == ["closed"]
    coro.close()  # idempotent


def test_never_awaited_warns_like_python():
    inner = value_after(1)
    coro = core.relay(inner)
    inner.close()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert any("coroutine 'relay' was never awaited" in str(w.message) for w in caught)


async def test_ten_thousand_awaits_leave_no_objects_behind():
    async def one(i):
        return i

    for _ in range(500):
        await core.relay(one(0))
    gc.collect()
    before = len(gc.get_objects())
    for i in range(10_000):
        assert (await core.relay(one(i)))[1] == i
    gc.collect()
    assert len(gc.get_objects()) - before < 200


# ---- the interpreter's rules, side by side with a Python coroutine ----------


async def py_relay(awaitable):
    return ("got", await awaitable)


RELAYS = [pytest.param(core.relay, id="core"), pytest.param(py_relay, id="python")]


class AwaitRaises:
    def __init__(self, error):
        self.error = error

    def __await__(self):
        raise self.error


class ReturnsAtOnce:
    def __await__(self):
        return iter(())  # a plain iterator that stops at once: the result is None


class StopSubclass(StopIteration):
    pass


async def raises_stop():
    raise StopIteration("inner")


def outcome(coro, step):
    """What one step of `coro` gives: ('return', value) or (type, message, cause)."""
    try:
        step(coro)
    except StopIteration as stop:
        return ("return", stop.value)
    except BaseException as error:  # noqa: BLE001 - the outcome itself is compared
        cause = error.__cause__
        return (type(error), str(error), type(cause), None if cause is None else cause.args)
    finally:
        coro.close()
    return ("suspended",)


STOP_CASES = [
    pytest.param(lambda: AwaitRaises(StopIteration("boom")), lambda c: c.send(None), id="__await__ raises"),
    pytest.param(lambda: AwaitRaises(StopSubclass("sub")), lambda c: c.send(None), id="a subclass"),
    pytest.param(lambda: ReturnsAtOnce(), lambda c: c.send(None), id="iterator stops: a return"),
    pytest.param(lambda: raises_stop(), lambda c: c.send(None), id="awaited coroutine raises"),
    pytest.param(lambda: ReturnsAtOnce(), lambda c: c.throw(StopIteration("t")), id="thrown before start"),
]


@pytest.mark.parametrize("make_awaitable, step", STOP_CASES)
def test_stop_iteration_leaving_the_body_becomes_runtime_error(make_awaitable, step):
    expected = outcome(py_relay(make_awaitable()), step)
    assert outcome(core.relay(make_awaitable()), step) == expected
    assert expected[0] in ("return", RuntimeError)


class AwaitGives:
    """An awaitable whose __await__ returns what it is given."""

    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


@types.coroutine
def iterable_coroutine():
    yield None


def plain_generator():
    yield None


class BeingAwaited:
    """A Python coroutine already suspended under another coroutine's await."""

    def __init__(self):
        async def inner():
            await iterable_coroutine()

        self.inner = inner()
        self.other = py_relay(self.inner)
        self.other.send(None)

    def close(self):
        self.other.close()


AWAIT_RULE_CASES = [
    pytest.param(lambda: AwaitGives(lambda: 5), id="__await__ gives a non-iterator"),
    pytest.param(lambda: AwaitGives(iterable_coroutine), id="__await__ gives a coroutine"),
    pytest.param(plain_generator, id="a plain generator"),
    pytest.param(iterable_coroutine, id="a types.coroutine generator"),
]


@pytest.mark.parametrize("make_awaitable", AWAIT_RULE_CASES)
def test_what_can_be_awaited_follows_the_interpreter(make_awaitable):
    expected = outcome(py_relay(make_awaitable()), lambda c: c.send(None))
    assert outcome(core.relay(make_awaitable()), lambda c: c.send(None)) == expected


def test_a_coroutine_awaited_elsewhere_is_not_driven_twice():
    taken = BeingAwaited()
    try:
        expected = outcome(py_relay(taken.inner), lambda c: c.send(None))
        assert outcome(core.relay(taken.inner), lambda c: c.send(None)) == expected
        assert expected[:2] == (RuntimeError, "coroutine is being awaited already")
        assert taken.inner.cr_await is not None  # still suspended where it was
    finally:
        taken.close()


class Loopback:
    """An awaitable that keeps a reference to the coroutine awaiting it."""

    def __await__(self):
        yield None


def collected(make_garbage):
    """True when everything `make_garbage` returns weak references to is freed by gc."""
    refs = make_garbage()
    gc.collect()
    return [ref() for ref in refs] == [None] * len(refs)


def cycle_through(relay, started):
    """A coroutine and the awaitable it was given, each referring to the other."""

    def garbage():
        awaitable = Loopback()
        coro = relay(awaitable)
        awaitable.coro = coro
        if started:
            coro.send(None)  # now suspended inside the awaitable
        return [weakref.ref(coro), weakref.ref(awaitable)]

    return garbage


@pytest.mark.parametrize("relay", RELAYS)
def test_a_cycle_through_a_suspended_coroutine_is_collected(relay):
    assert collected(cycle_through(relay, started=True))


@pytest.mark.parametrize("relay", RELAYS)
def test_a_cycle_through_an_argument_is_collected_and_reported_never_awaited(relay):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert collected(cycle_through(relay, started=False))
    assert [str(w.message) for w in caught] == [f"coroutine '{relay.__qualname__}' was never awaited"]


@pytest.mark.parametrize("relay", RELAYS)
def test_a_task_abandoned_on_a_closed_loop_is_reported_and_collected(relay):
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))

    def garbage():
        task = loop.create_task(relay(loop.create_future()))
        loop.run_until_complete(asyncio.sleep(0))  # the task is now suspended on the future
        loop.close()
        return [weakref.ref(task), weakref.ref(task.get_coro())]

    assert collected(garbage)
    assert reports == ["Task was destroyed but it is pending!"]


def py_holder(value):
    def held():
        return value

    return held


@pytest.mark.parametrize("make_holder", [core.make_holder, py_holder], ids=["core", "python"])
def test_a_cycle_through_a_function_s_own_objects_is_collected(make_holder):
    class Box:
        pass

    def garbage():
        box = Box()
        box.held = make_holder(box)
        assert box.held() is box
        return [weakref.ref(box)]

    assert collected(garbage)


@pytest.mark.parametrize("build", [
    pytest.param(lambda t: t(), id="calling the type"),
    pytest.param(lambda t: t.__new__(t), id="its __new__"),
    pytest.param(lambda t: object.__new__(t), id="object.__new__"),
])
def test_the_coroutine_type_is_not_built_from_python(build):
    with pytest.raises(TypeError) as expected:
        build(types.CoroutineType)
    coro = core.city_weather("Recife")
    try:
        with pytest.raises(TypeError) as refused:
            build(type(coro))
    finally:
        coro.close()
    assert str(refused.value) == str(expected.value)
