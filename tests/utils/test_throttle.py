"""Requests per user within a sliding window, on a clock the tests drive."""

from __future__ import annotations

import inspect
import threading
import time

import pytest

import zorvane
from zorvane.utils.throttle import RateLimitExceededError, Throttle


def test_package_root_reexports_the_home_module_names():
    assert zorvane.Throttle is Throttle
    assert zorvane.RateLimitExceededError is RateLimitExceededError
    assert issubclass(RateLimitExceededError, Exception)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 60), ValueError, "max_requests deve ser positivo"),
        ((5, 0), ValueError, "window_seconds deve ser positivo"),
        ((5, 0.5), ValueError, "window_seconds deve ser positivo"),  # truncated to 0
        ((0, 0), ValueError, "max_requests deve ser positivo"),
        (("5", 60), TypeError, "Argument 'max_requests' has incorrect type (expected int, got str)"),
        ((5, None), TypeError, "Argument 'window_seconds' has incorrect type (expected int, got NoneType)"),
        ((5, 60, "10"), TypeError, "Argument 'max_users' has incorrect type (expected int, got str)"),
    ],
)
def test_constructor_refuses_bad_settings(args, error, message):
    with pytest.raises(error) as info:
        Throttle(*args)
    assert str(info.value) == message


def test_constructor_truncates_numbers_and_takes_any_max_users(clock):
    throttle = Throttle(5.9, 60.9, max_users=0)
    assert (throttle._max_requests, throttle._window_seconds, throttle._max_users) == (5, 60, 0)
    stats = throttle.get_stats("u")
    assert (stats["max_requests"], stats["window_seconds"]) == (5, 60)
    assert Throttle(1, 1)._max_users == 10000


def test_a_full_window_refuses_until_its_oldest_request_expires(clock):
    throttle = Throttle(max_requests=5, window_seconds=60)
    for _ in range(5):
        throttle.check("u1")

    clock.now = 10.0
    with pytest.raises(RateLimitExceededError) as info:
        throttle.check("u1")
    error = info.value
    assert (error.user_id, error.max_requests, error.window_seconds, error.retry_after) == ("u1", 5, 60, 50.0)
    assert str(error).endswith("Tente novamente em 50.0s.")
    assert throttle.is_allowed("u1") is False
    assert throttle.get_stats("u1") == {
        "user_id": "u1",
        "requests_in_window": 5,
        "max_requests": 5,
        "window_seconds": 60,
        "remaining": 0,
        "allowed": False,
    }
    assert list(throttle.get_stats("u1")) == [
        "user_id",
        "requests_in_window",
        "max_requests",
        "window_seconds",
        "remaining",
        "allowed",
    ]

    # Refusals record nothing, so they never push the wait further.
    for t in (20.0, 30.0, 40.0, 50.0, 59.999):
        clock.now = t
        with pytest.raises(RateLimitExceededError) as info:
            throttle.check("u1")
    assert info.value.retry_after == pytest.approx(0.001)
    assert str(info.value).endswith("Tente novamente em 0.0s.")

    clock.now = 60.0  # a request exactly one window old no longer counts
    throttle.check("u1")
    assert list(throttle._windows["u1"]) == [60.0]


@pytest.mark.parametrize("window", [2**63, 10**20, 2**1000 + 1], ids=["2**63", "10**20", "2**1000+1"])
def test_windows_past_64_bits_measure_as_python_floats(clock, window):
    throttle = Throttle(1, window)
    throttle.check("u")
    clock.now = 5.0
    with pytest.raises(RateLimitExceededError) as info:
        throttle.check("u")
    assert info.value.window_seconds == window
    assert info.value.retry_after == window - (5.0 - 0.0)
    assert str(info.value).endswith(f"Tente novamente em {window - 5.0:.1f}s.")
    clock.now = 1e9
    throttle._evict_stale()  # idle far less than two windows
    assert throttle.active_users == 1


def test_a_window_past_the_float_range_fails_where_python_float_arithmetic_does(clock):
    throttle = Throttle(1, 10**400)
    for use in (lambda: throttle.check("u"), lambda: throttle.is_allowed("u"), lambda: throttle._evict_stale()):
        with pytest.raises(OverflowError, match="^int too large to convert to float$"):
            use()
    throttle.reset("u")  # measures no time


def test_a_cap_past_64_bits_counts_exactly(clock):
    throttle = Throttle(2**64, 60)
    throttle.check("u")
    stats = throttle.get_stats("u")
    assert (stats["max_requests"], stats["remaining"], stats["allowed"]) == (2**64, 2**64 - 1, True)


@pytest.mark.parametrize(
    "settings, fields",
    [
        ((2, 30), (2, 30, 10000)),
        ((3.9, 10, 0), (3, 10, 0)),
    ],
)
def test_a_second_init_starts_the_limiter_afresh(clock, settings, fields):
    throttle = Throttle(1, 60)
    throttle.check("a")
    throttle.is_allowed("b")
    throttle.__init__(*settings)
    assert (throttle._max_requests, throttle._window_seconds, throttle._max_users) == fields
    assert (throttle.active_users, throttle._call_count, throttle._windows) == (0, 0, {})
    for _ in range(fields[0]):
        throttle.check("a")
    with pytest.raises(RateLimitExceededError) as info:
        throttle.check("a")
    assert (info.value.max_requests, info.value.window_seconds) == fields[:2]


@pytest.mark.parametrize(
    "settings, error",
    [((0, 60), ValueError), ((5, 0.5), ValueError), ((5, None), TypeError), ((), TypeError)],
)
def test_a_failing_second_init_keeps_the_limiter_as_it_was(clock, settings, error):
    throttle = Throttle(5, 60)
    throttle.check("a")
    with pytest.raises(error):
        throttle.__init__(*settings)
    assert (throttle._max_requests, throttle._window_seconds, list(throttle._windows["a"])) == (5, 60, [0.0])


def test_limits_are_per_user(clock):
    throttle = Throttle(5, 60)
    for _ in range(5):
        throttle.check("a")
    throttle.check("b")
    assert throttle.get_stats("b")["requests_in_window"] == 1
    assert throttle.is_allowed("a") is False


def test_error_constructor_builds_the_message_from_converted_fields():
    error = RateLimitExceededError("u1", 5, 60, 12.345)
    assert error.args == ("Rate limit excedido para usuario 'u1': 5 requisicoes por 60s. Tente novamente em 12.3s.",)
    assert str(error) == error.args[0]
    by_name = RateLimitExceededError(user_id="u", max_requests=5.7, window_seconds=60, retry_after=1)
    assert (by_name.max_requests, by_name.retry_after) == (5, 1.0)
    assert type(by_name.retry_after) is float
    assert list(inspect.signature(RateLimitExceededError).parameters) == [
        "user_id",
        "max_requests",
        "window_seconds",
        "retry_after",
    ]
    with pytest.raises(TypeError, match="Argument 'user_id' has incorrect type"):
        RateLimitExceededError(None, 5, 60, 1.0)
    with pytest.raises(TypeError, match="Argument 'retry_after' has incorrect type"):
        RateLimitExceededError("u", 5, 60, "soon")


def test_error_signature_reads_as_a_python_class_does():
    class Twin(Exception):
        def __init__(self, user_id, max_requests, window_seconds, retry_after):
            super().__init__()

    assert inspect.signature(RateLimitExceededError) == inspect.signature(Twin)
    # inspect from 3.13 on binds a class's own __init__ to the class itself.
    for cls in (RateLimitExceededError, Twin):
        init = inspect.getattr_static(cls, "__init__")
        bound = type(init).__get__(init, cls, type(cls))
        assert list(inspect.signature(bound).parameters) == ["user_id", "max_requests", "window_seconds", "retry_after"]
    init = inspect.getattr_static(RateLimitExceededError, "__init__")
    with pytest.raises(TypeError):  # the class itself is no instance to fill
        type(init).__get__(init, RateLimitExceededError, type)("u", 1, 1, 1.0)
    with pytest.raises(TypeError):
        RateLimitExceededError.__init__(object(), "u", 1, 1, 1.0)


def test_refusals_raise_the_class_the_module_holds_now(clock, monkeypatch):
    from zorvane.utils import throttle as home

    seen = {}

    class HostError(Exception):
        def __init__(self, **fields):
            seen.update(fields)
            super().__init__("host")

    monkeypatch.setattr(home, "RateLimitExceededError", HostError)
    throttle = Throttle(1, 60)
    throttle.check("u")
    with pytest.raises(HostError):
        throttle.check("u")
    assert seen == {"user_id": "u", "max_requests": 1, "window_seconds": 60, "retry_after": 60.0}


def test_unseen_users_enter_on_any_lookup_and_reset_keeps_them(clock):
    throttle = Throttle(3, 60)
    assert throttle.is_allowed("new") is True
    assert throttle.active_users == 1
    assert throttle.get_stats("other") == {
        "user_id": "other",
        "requests_in_window": 0,
        "max_requests": 3,
        "window_seconds": 60,
        "remaining": 3,
        "allowed": True,
    }
    throttle.reset("third")
    assert throttle.active_users == 3

    for _ in range(3):
        throttle.check("new")
    throttle.reset("new")
    throttle.check("new")

    for _ in range(2):
        throttle.check("new")
    calls = throttle._call_count
    throttle.reset_all()
    assert (throttle.active_users, throttle._call_count) == (3, calls)
    throttle.check("new")


@pytest.mark.parametrize("bad", [None, 7, b"u1", type("UserId", (str,), {})("u1")])
def test_user_id_must_be_exactly_text_and_leaves_state_untouched(clock, bad):
    throttle = Throttle(5, 60)
    throttle.check("u1")
    before = (throttle.active_users, throttle._call_count)
    for operation in (throttle.check, throttle.is_allowed, throttle.reset, throttle.get_stats):
        with pytest.raises(TypeError) as info:
            operation(bad)
        assert str(info.value) == (
            f"Argument 'user_id' has incorrect type (expected str, got {type(bad).__name__})"
        )
    assert (throttle.active_users, throttle._call_count) == before


def test_methods_bind_like_python_methods():
    throttle = Throttle(5, 60)
    assert str(inspect.signature(throttle.check)) == "(user_id)"
    throttle.check(user_id="u")
    with pytest.raises(TypeError, match=r"check\(\) missing 1 required positional argument: 'user_id'"):
        throttle.check()
    with pytest.raises(TypeError, match="unexpected keyword argument 'user'"):
        throttle.check(user="u")


@pytest.mark.parametrize(
    "obj, signature",
    [
        (Throttle, "(max_requests: 'int', window_seconds: 'int', max_users: 'int' = 10000) -> 'None'"),
        (Throttle.reset_all, "(self, /)"),
        (Throttle._maybe_evict, "(self, /)"),
        (Throttle._evict_stale, "(self, /)"),
    ],
)
def test_constructor_and_table_methods_show_their_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Throttle(), "Throttle.__init__() missing 2 required positional arguments: 'max_requests' and 'window_seconds'"),
        (lambda: Throttle(5, 60, 10, 1), "Throttle.__init__() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: Throttle(5, 60, limit=3), "Throttle.__init__() got an unexpected keyword argument 'limit'"),
        (lambda: Throttle(5, 60).reset_all(True), "Throttle.reset_all() takes 1 positional argument but 2 were given"),
    ],
)
def test_wrong_calls_fail_with_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "use",
    [
        lambda t: t.check("u"),
        lambda t: t.is_allowed("u"),
        lambda t: t.reset("u"),
        lambda t: t.get_stats("u"),
        lambda t: t.reset_all(),
        lambda t: t._maybe_evict(),
        lambda t: t.active_users,
        lambda t: t._windows,
    ],
)
def test_an_instance_whose_init_never_ran_refuses_use_instead_of_crashing(use):
    throttle = Throttle.__new__(Throttle)
    with pytest.raises(TypeError, match=r"Throttle\.__init__\(\) was not called"):
        use(throttle)
    throttle.__init__(5, 60)
    use(throttle)


def test_eviction_drops_users_idle_for_two_windows_exactly_included(clock):
    throttle = Throttle(5, 60)
    throttle.check("idle")
    clock.now = 119.9
    throttle._evict_stale()
    assert throttle.active_users == 1
    clock.now = 120.0
    throttle._evict_stale()
    assert throttle.active_users == 0


def test_every_hundredth_lookup_runs_a_pass(clock):
    throttle = Throttle(5, 60)
    throttle.is_allowed("idle")
    clock.now = 500.0
    for _ in range(98):
        throttle.is_allowed("busy")
    assert (throttle._call_count, throttle.active_users) == (99, 2)
    throttle.is_allowed("busy")  # the hundredth: "idle" goes
    assert (throttle._call_count, throttle.active_users) == (0, 1)
    throttle.active_users
    throttle.reset_all()
    assert throttle._call_count == 0


def test_max_users_forces_a_pass_on_every_lookup_but_refuses_no_one(clock):
    throttle = Throttle(5, 60, max_users=3)
    for user in ("a", "b", "c"):
        throttle.check(user)
    throttle.check("d")
    assert throttle.active_users == 4
    assert throttle._call_count == 0  # the fourth lookup ran a pass

    clock.now = 200.0  # a, b, c and d go idle; the next lookup drops them
    throttle.check("e")  # still four users when deciding: this pass drops them
    assert (throttle.active_users, throttle._call_count) == (1, 0)
    throttle.check("e")
    assert throttle._call_count == 1  # below max_users again: counting resumes


def test_a_derived_class_sets_its_own_eviction_interval(clock):
    class Eager(Throttle):
        _EVICT_INTERVAL = 2

    throttle = Eager(5, 60)
    throttle.check("idle")
    clock.now = 1000.0
    throttle.check("busy")
    assert throttle.active_users == 1


def test_a_failing_clock_propagates_and_releases_the_locks(clock, monkeypatch):
    throttle = Throttle(5, 60)
    throttle.check("u")

    def broken():
        raise OSError("no clock")

    monkeypatch.setattr(time, "monotonic", broken)
    with pytest.raises(OSError, match="no clock"):
        throttle.check("u")
    monkeypatch.setattr(time, "monotonic", clock)
    throttle.check("u")  # no lock was left taken
    assert throttle.get_stats("u")["requests_in_window"] == 2


def sleeping_clock(real):
    """A clock that gives up the GIL while the limiter's locks are held, so
    other threads find them taken and must wait."""

    def read():
        time.sleep(0)
        return real()

    return read


@pytest.mark.parametrize(
    "python_clock, checks",
    [(None, 10_000), (lambda real: lambda: real(), 1_000), (sleeping_clock, 300)],
    ids=["native clock", "python clock", "clock releasing the GIL"],
)
def test_threads_sharing_one_limiter_admit_exactly_the_cap(monkeypatch, python_clock, checks):
    if python_clock is not None:
        # A clock in Python lets the GIL switch while the locks are held.
        monkeypatch.setattr(time, "monotonic", python_clock(time.monotonic))
    throttle = Throttle(max_requests=50, window_seconds=3600)
    users = ["u0", "u1", "u2", "u3"]
    admitted = {u: 0 for u in users}
    tally = threading.Lock()
    start = threading.Barrier(16)

    def worker(n: int) -> None:
        start.wait()
        mine = {u: 0 for u in users}
        for i in range(checks):
            user = users[(i + n) % len(users)]
            try:
                throttle.check(user)
            except RateLimitExceededError:
                continue
            mine[user] += 1
        with tally:
            for u, count in mine.items():
                admitted[u] += count

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert admitted == {u: 50 for u in users}
    assert {u: len(w) for u, w in throttle._windows.items()} == {u: 50 for u in users}
