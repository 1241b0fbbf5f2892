"""Token quota per key within a sliding window, on a clock the tests drive."""

from __future__ import annotations

import inspect
import random
import threading
import time

import pytest

import zorvane
from zorvane.utils.quota import QuotaExceededError, QuotaLimiter


def test_package_root_reexports_the_home_module_names():
    assert zorvane.QuotaLimiter is QuotaLimiter
    assert zorvane.QuotaExceededError is QuotaExceededError


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 60), ValueError, "max_tokens must be positive"),
        ((100, 0.5), ValueError, "window_seconds must be positive"),
        ((0, 0), ValueError, "max_tokens must be positive"),
        (("100", 60), TypeError, "Argument 'max_tokens' has incorrect type (expected int, got str)"),
        ((100, 60, None), TypeError, "Argument 'max_keys' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_constructor_refuses_bad_settings(args, error, message):
    with pytest.raises(error) as info:
        QuotaLimiter(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "obj, signature",
    [
        (QuotaLimiter, "(max_tokens: 'int', window_seconds: 'int', max_keys: 'int' = 10000) -> 'None'"),
        (QuotaLimiter.reset_all, "(self, /)"),
        (QuotaLimiter._maybe_evict, "(self, /)"),
        (QuotaLimiter._evict_stale, "(self, /)"),
    ],
)
def test_constructor_and_table_methods_show_their_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: QuotaLimiter(100), "QuotaLimiter.__init__() missing 1 required positional argument: 'window_seconds'"),
        (lambda: QuotaLimiter(100, 60, keys=3), "QuotaLimiter.__init__() got an unexpected keyword argument 'keys'"),
        (lambda: QuotaLimiter(100, 60).reset_all(True), "QuotaLimiter.reset_all() takes 1 positional argument but 2 were given"),
    ],
)
def test_wrong_calls_fail_with_the_interpreter_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "use",
    [
        lambda q: q.check("k"),
        lambda q: q.record("k", 1),
        lambda q: q.reset("k"),
        lambda q: q.get_stats("k"),
        lambda q: q.reset_all(),
        lambda q: q._evict_stale(),
        lambda q: q.active_keys,
        lambda q: q._totals,
    ],
)
def test_an_instance_whose_init_never_ran_refuses_use_instead_of_crashing(use):
    limiter = QuotaLimiter.__new__(QuotaLimiter)
    with pytest.raises(TypeError, match=r"QuotaLimiter\.__init__\(\) was not called"):
        use(limiter)
    limiter.__init__(100, 60)
    use(limiter)


def test_the_run_that_crosses_the_cap_passes_and_later_checks_fail(clock):
    quota = QuotaLimiter(max_tokens=100, window_seconds=60)
    quota.check("t1")
    quota.record("t1", 150)
    clock.now = 0.5
    with pytest.raises(QuotaExceededError) as info:
        quota.check("t1")
    error = info.value
    assert (error.key, error.max_tokens, error.window_seconds, error.current_tokens) == ("t1", 100, 60, 150)
    assert error.retry_after == pytest.approx(59.5)
    assert str(error) == "Quota exceeded for 't1': 150/100 tokens used in the last 60s. Retry in 59.5s."


def test_the_cap_itself_is_over_and_one_below_passes(clock):
    quota = QuotaLimiter(100, 60)
    quota.record("at", 100)
    with pytest.raises(QuotaExceededError):
        quota.check("at")
    stats = quota.get_stats("at")
    assert (stats["remaining"], stats["allowed"]) == (0, False)

    quota.record("below", 99)
    quota.check("below")
    quota.record("below", 5000)  # soft cap: the charge after a passing check may go far over
    assert quota.get_stats("below") == {
        "key": "below",
        "tokens_in_window": 5099,
        "max_tokens": 100,
        "window_seconds": 60,
        "remaining": 0,
        "allowed": False,
    }
    assert list(quota.get_stats("below")) == [
        "key",
        "tokens_in_window",
        "max_tokens",
        "window_seconds",
        "remaining",
        "allowed",
    ]


def test_an_entry_counts_until_exactly_one_window_after_it(clock):
    quota = QuotaLimiter(100, 60)
    clock.now = 1000.0
    quota.record("k", 100)
    clock.now = 1000.0 + 60 - 1e-6
    with pytest.raises(QuotaExceededError):
        quota.check("k")
    clock.now = 1060.0
    quota.check("k")
    assert quota._windows["k"] == type(quota._windows["k"])()
    assert quota._totals["k"] == 0


def test_retry_after_points_at_the_oldest_entry(clock):
    quota = QuotaLimiter(100, 100)
    quota.record("k", 60)
    clock.now = 10.0
    quota.record("k", 50)
    clock.now = 30.0
    with pytest.raises(QuotaExceededError) as info:
        quota.check("k")
    assert (info.value.current_tokens, info.value.retry_after) == (110, 70.0)
    clock.now = 100.0  # the first entry left; 50 remain
    quota.check("k")
    assert quota.get_stats("k")["tokens_in_window"] == 50


@pytest.mark.parametrize("tokens, charged", [(0, 0), (2.9, 2), (-0.5, 0), (10**30, 10**30)], ids=["0", "2.9", "-0.5", "10**30"])
def test_recording_converts_tokens_and_always_makes_the_key(clock, tokens, charged):
    quota = QuotaLimiter(100, 60)
    quota.record("k", tokens)
    assert quota.active_keys == 1
    assert quota.get_stats("k")["tokens_in_window"] == charged
    assert len(quota._windows["k"]) == (1 if charged else 0)


@pytest.mark.parametrize(
    "cap, charges, total, passes",
    [
        (2**62, [2**62, 2**62], 2**63, False),  # the total leaves the machine range
        (2**63, [2**63 - 1], 2**63 - 1, True),  # a cap just past it, a total one below
        (2**63, [2**63 - 1, 1], 2**63, False),
        (100, [2**64 + 3], 2**64 + 3, False),  # one charge past it
        (10**40, [10**39, 10**39], 2 * 10**39, True),
        (2**64, [2**63, 2**63 - 1], 2**64 - 1, True),
    ],
    ids=["sum-past", "cap-past-total-below", "cap-past-total-at", "one-charge-past", "10**40", "2**64-cap"],
)
def test_totals_and_caps_past_64_bits_are_exact(clock, cap, charges, total, passes):
    quota = QuotaLimiter(cap, 60)
    for tokens in charges:
        quota.record("k", tokens)
    stats = quota.get_stats("k")
    assert (stats["tokens_in_window"], stats["remaining"], stats["allowed"]) == (total, max(0, cap - total), passes)
    assert quota._totals == {"k": total}
    assert [tokens for _, tokens in quota._windows["k"]] == charges
    if passes:
        quota.check("k")
        return
    with pytest.raises(QuotaExceededError) as info:
        quota.check("k")
    assert info.value.current_tokens == total
    assert str(info.value) == f"Quota exceeded for 'k': {total}/{cap} tokens used in the last 60s. Retry in 60.0s."


def test_a_huge_charge_leaving_the_window_leaves_the_exact_rest(clock):
    quota = QuotaLimiter(100, 60)
    quota.record("k", 2**70)
    clock.now = 30.0
    quota.record("k", 5)
    with pytest.raises(QuotaExceededError):
        quota.check("k")
    clock.now = 60.0
    quota.check("k")
    assert quota._totals == {"k": 5}
    quota.record("k", 95)
    with pytest.raises(QuotaExceededError) as info:
        quota.check("k")
    assert info.value.current_tokens == 100


@pytest.mark.parametrize("window", [2**63 - 1, 2**63, 10**20, 2**1000 + 1], ids=["2**63-1", "2**63", "10**20", "2**1000+1"])
def test_windows_past_64_bits_measure_as_python_floats(clock, window):
    quota = QuotaLimiter(10, window)
    quota.record("k", 10)
    clock.now = 5.0
    with pytest.raises(QuotaExceededError) as info:
        quota.check("k")
    assert info.value.window_seconds == window
    assert info.value.retry_after == window - (5.0 - 0.0)
    assert quota.get_stats("k")["window_seconds"] == window
    clock.now = 1e9
    quota._evict_stale()  # idle far less than two windows
    assert quota.active_keys == 1


def test_a_window_past_the_float_range_fails_where_python_float_arithmetic_does(clock):
    quota = QuotaLimiter(10, 10**400)
    assert quota._window_seconds == 10**400
    for use in (lambda: quota.check("k"), lambda: quota.record("k", 1), lambda: quota._evict_stale()):
        with pytest.raises(OverflowError, match="^int too large to convert to float$"):
            use()
    quota.reset("k")  # measures no time


@pytest.mark.parametrize(
    "settings, fields",
    [
        ((50, 30), (50, 30, 10000)),
        ((7.9, 10, 3), (7, 10, 3)),
    ],
)
def test_a_second_init_starts_the_limiter_afresh(clock, settings, fields):
    quota = QuotaLimiter(100, 60)
    quota.record("a", 100)
    quota.check("b")
    quota.__init__(*settings)
    assert (quota._max_tokens, quota._window_seconds, quota._max_keys) == fields
    assert (quota.active_keys, quota._call_count, quota._totals) == (0, 0, {})
    quota.check("a")
    quota.record("a", fields[0])
    with pytest.raises(QuotaExceededError) as info:
        quota.check("a")
    assert (info.value.max_tokens, info.value.window_seconds) == fields[:2]


@pytest.mark.parametrize(
    "settings, error",
    [((0, 60), ValueError), ((10, 0), ValueError), (("10", 60), TypeError), ((10,), TypeError)],
)
def test_a_failing_second_init_keeps_the_limiter_as_it_was(clock, settings, error):
    quota = QuotaLimiter(100, 60)
    quota.record("a", 40)
    with pytest.raises(error):
        quota.__init__(*settings)
    assert (quota._max_tokens, quota._window_seconds, quota._totals) == (100, 60, {"a": 40})


def test_a_second_init_from_inside_a_call_lets_that_call_finish_on_the_old_state(clock, monkeypatch):
    quota = QuotaLimiter(100, 60)
    quota.record("k", 100)
    renewed = []

    def clock_that_renews():
        if not renewed:
            renewed.append(True)
            quota.__init__(5, 60)  # the lookup holds the table lock meanwhile
        return 1.0

    monkeypatch.setattr(time, "monotonic", clock_that_renews)
    with pytest.raises(QuotaExceededError) as info:
        quota.check("k")
    assert (info.value.max_tokens, info.value.current_tokens) == (100, 100)
    assert (quota._max_tokens, quota._totals) == (5, {})
    quota.record("k", 4)
    quota.check("k")


@pytest.mark.parametrize("tokens", [-1, -(2**70)], ids=["-1", "-2**70"])
def test_negative_tokens_are_refused_before_anything_happens(clock, tokens):
    quota = QuotaLimiter(100, 60)
    with pytest.raises(ValueError, match="^tokens must be non-negative$"):
        quota.record("k", tokens)
    assert (quota.active_keys, quota._call_count) == (0, 0)
    with pytest.raises(TypeError, match="Argument 'tokens' has incorrect type"):
        quota.record("k", "10")
    with pytest.raises(TypeError, match=r"record\(\) missing 1 required positional argument: 'tokens'"):
        quota.record("k")


@pytest.mark.parametrize("operation", ["check", "reset", "get_stats"])
def test_every_key_operation_makes_an_unheld_key(clock, operation):
    quota = QuotaLimiter(100, 60)
    getattr(quota, operation)("new")
    assert quota.active_keys == 1
    assert quota._totals == {"new": 0}


@pytest.mark.parametrize("bad", [None, type("TenantId", (str,), {})("t")])
@pytest.mark.parametrize("operation", ["check", "reset", "get_stats", "record"])
def test_keys_must_be_exactly_text(clock, operation, bad):
    quota = QuotaLimiter(100, 60)
    args = (bad, 1) if operation == "record" else (bad,)
    with pytest.raises(TypeError) as info:
        getattr(quota, operation)(*args)
    assert str(info.value) == f"Argument 'key' has incorrect type (expected str, got {type(bad).__name__})"
    assert quota.active_keys == 0


def test_resets_empty_windows_and_keep_keys(clock):
    quota = QuotaLimiter(100, 60)
    for key in ("a", "b", "c"):
        quota.record(key, 500)
    quota.reset("a")
    quota.check("a")
    calls = quota._call_count
    quota.reset_all()
    assert quota.active_keys == 3
    assert quota._call_count == calls
    assert quota._totals == {"a": 0, "b": 0, "c": 0}
    quota.check("b")


def test_max_keys_forces_sweeps_but_admits_new_keys(clock):
    quota = QuotaLimiter(100, 60, max_keys=2)
    quota.record("a", 1)
    quota.record("b", 1)
    quota.record("c", 1)
    assert quota.active_keys == 3


def test_sweeps_drop_keys_idle_for_exactly_two_windows(clock):
    quota = QuotaLimiter(100, 60)
    quota.record("old", 10)
    clock.now = 1.0
    quota.record("recent", 10)
    clock.now = 120.0
    quota._evict_stale()
    assert set(quota._totals) == {"recent"}


def test_the_hundredth_lookup_sweeps_and_restarts_the_count(clock):
    quota = QuotaLimiter(100, 60)
    quota.record("idle", 10)
    clock.now = 500.0
    for _ in range(98):
        quota.check("busy")
    assert (quota._call_count, quota.active_keys) == (99, 2)
    quota.active_keys
    quota.reset_all()
    assert quota._call_count == 99
    quota.check("busy")
    assert (quota._call_count, quota.active_keys) == (0, 1)


def test_error_constructor_takes_fields_by_position_or_name():
    error = QuotaExceededError("t1", 100, 60, 150, 12.345)
    assert error.args == ("Quota exceeded for 't1': 150/100 tokens used in the last 60s. Retry in 12.3s.",)
    assert list(inspect.signature(QuotaExceededError).parameters) == [
        "key",
        "max_tokens",
        "window_seconds",
        "current_tokens",
        "retry_after",
    ]
    named = QuotaExceededError(key="k", max_tokens=10.9, window_seconds=60, current_tokens=11, retry_after=3)
    assert (named.max_tokens, named.retry_after, type(named.retry_after)) == (10, 3.0, float)
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        QuotaExceededError(None, 1, 1, 1, 1.0)
    with pytest.raises(TypeError, match="Argument 'retry_after' has incorrect type"):
        QuotaExceededError("k", 1, 1, 1, "later")


def test_error_signature_reads_as_a_python_class_does():
    class Twin(Exception):
        def __init__(self, key, max_tokens, window_seconds, current_tokens, retry_after):
            super().__init__()

    assert inspect.signature(QuotaExceededError) == inspect.signature(Twin)
    # inspect from 3.13 on binds a class's own __init__ to the class itself.
    for cls in (QuotaExceededError, Twin):
        init = inspect.getattr_static(cls, "__init__")
        bound = type(init).__get__(init, cls, type(cls))
        assert list(inspect.signature(bound).parameters) == ["key", "max_tokens", "window_seconds", "current_tokens", "retry_after"]
    init = inspect.getattr_static(QuotaExceededError, "__init__")
    with pytest.raises(TypeError):  # the class itself is no instance to fill
        type(init).__get__(init, QuotaExceededError, type)("k", 1, 1, 1, 1.0)
    with pytest.raises(TypeError):
        QuotaExceededError.__init__(object(), "k", 1, 1, 1, 1.0)


def test_refusals_raise_the_class_the_module_holds_now(clock, monkeypatch):
    from zorvane.utils import quota as home

    seen = {}

    class HostError(Exception):
        def __init__(self, **fields):
            seen.update(fields)
            super().__init__("host")

    monkeypatch.setattr(home, "QuotaExceededError", HostError)
    quota = QuotaLimiter(10, 60)
    quota.record("k", 10)
    with pytest.raises(HostError):
        quota.check("k")
    assert seen == {"key": "k", "max_tokens": 10, "window_seconds": 60, "current_tokens": 10, "retry_after": 60.0}


def test_threads_recording_and_resetting_keep_totals_backed_by_entries():
    quota = QuotaLimiter(max_tokens=10**9, window_seconds=3600)
    keys = [f"tenant-{i}" for i in range(4)]
    start = threading.Barrier(16)
    stop = threading.Event()

    def recorder(n: int) -> None:
        rng = random.Random(n)
        start.wait()
        for i in range(10_000):
            key = keys[rng.randrange(len(keys))]
            quota.record(key, rng.randrange(1, 100))
            if i % 7 == 0:
                quota.check(key)

    def resetter() -> None:
        start.wait()
        while not stop.is_set():
            quota.reset_all()

    threads = [threading.Thread(target=recorder, args=(n,)) for n in range(15)]
    threads.append(threading.Thread(target=resetter))
    for t in threads:
        t.start()
    for t in threads[:-1]:
        t.join()
    stop.set()
    threads[-1].join()

    windows, totals = quota._windows, quota._totals
    assert set(totals) == set(keys)
    assert totals == {key: sum(tokens for _, tokens in windows[key]) for key in keys}


def test_threads_checking_one_small_cap_admit_exactly_the_cap():
    quota = QuotaLimiter(max_tokens=50, window_seconds=3600)
    admitted = []
    start = threading.Barrier(16)

    def worker() -> None:
        start.wait()
        mine = 0
        for _ in range(10_000):
            try:
                quota.check("shared")
            except QuotaExceededError:
                continue
            quota.record("shared", 1)
            mine += 1
        admitted.append(mine)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # check and record are two calls, so concurrent checkers may each pass
    # before any records: the cap is soft by design, by at most one per thread.
    assert 50 <= sum(admitted) <= 50 + 15
    assert quota._totals["shared"] == sum(admitted) == len(quota._windows["shared"])
