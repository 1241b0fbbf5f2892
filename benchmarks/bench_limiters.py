"""Time the request limiter and the token quota against the Python ways.

Run from the repository root after the README's set-up (``bash
scripts/test.sh`` installs the package into ``.venv``) with the ``bench``
extra's ``limits`` package (``.venv/bin/pip install limits``)::

    .venv/bin/python benchmarks/bench_limiters.py

Options: ``--seconds 0.2`` (time per measurement), ``--threads 8``,
``--repeat 5`` (each figure is the best of this many runs, the sides and
thread counts taking turns so they share the machine's conditions). About
a minute.

Every side keeps the same cap, 100 per 60 s, and is called straight from
the measuring loop (each statement is compiled into the loop, as ``timeit``
does, so no helper call sits in between). The sides:

- ``zorvane``: ``Throttle`` and ``QuotaLimiter``;
- ``deque``: what a Python developer writes by hand, a deque of times per
  key in a dict under one ``threading.Lock`` (``DequeLimiter`` and
  ``DequeQuota`` below, ten lines each);
- ``limits``: the ``limits`` package's in-memory moving window
  (``MovingWindowRateLimiter`` on ``MemoryStorage``); its ``hit`` both
  checks and records, so it also stands for the quota's check + record;
- ``bound``: the least any limiter called from Python costs, one empty
  native method call with the key (``().count(key)``) and one clock read
  (``time.monotonic()``).

Workloads (figures are nanoseconds per call, or per request where a request
is two calls):

- ``admitted``: ``Throttle.check``, and ``QuotaLimiter.check`` followed by
  ``record(key, 1)`` (one request), on a window cleared every 100 requests
  so each is admitted and no window outgrows the cap;
- ``half``: ``QuotaLimiter.check`` on a half-full window (only reads);
- ``refused``: on a full window (``check`` raises and the loop catches it;
  the peers answer False);
- ``full``: ``Throttle.is_allowed`` on a full window.

Each runs with 1 thread on 1 key and with N threads sharing one limiter, a
key each: the N-thread figure is wall time over all threads' calls, so with
the GIL it equals the 1-thread figure when threads never wait for one
another, and grows when they convoy on a lock (``z Nt/1t``). Handing the GIL
to a thread that must first get a core costs every side on a busy machine;
the bound's own ratio (``b Nt/1t``) shows how much.

Targets for the admitted request limiter call: at most 2.5x the bound on one
thread, and no slower per call on N threads than on one.
"""

from __future__ import annotations

import argparse
import textwrap
import threading
import time
from collections import deque
from typing import Callable, Dict, List

from limits import RateLimitItemPerMinute
from limits.storage import MemoryStorage
from limits.strategies import MovingWindowRateLimiter

from zorvane.utils.quota import QuotaExceededError, QuotaLimiter
from zorvane.utils.throttle import RateLimitExceededError, Throttle

CAP = 100  # per window, for every limiter
WINDOW = 60


class DequeLimiter:
    """A request limiter as written by hand: one lock, a deque of times per key."""

    def __init__(self, cap: int, window: float) -> None:
        self.cap, self.window, self.lock, self.windows = cap, window, threading.Lock(), {}

    def check(self, key: str) -> bool:
        with self.lock:
            now = time.monotonic()
            times = self.windows.setdefault(key, deque())
            while times and times[0] <= now - self.window:
                times.popleft()
            if len(times) >= self.cap:
                return False
            times.append(now)
            return True

    def is_allowed(self, key: str) -> bool:
        with self.lock:
            now = time.monotonic()
            times = self.windows.setdefault(key, deque())
            while times and times[0] <= now - self.window:
                times.popleft()
            return len(times) < self.cap

    def reset(self, key: str) -> None:
        with self.lock:
            self.windows.pop(key, None)


class DequeQuota:
    """A token quota as written by hand: (time, tokens) per key and a running total."""

    def __init__(self, cap: int, window: float) -> None:
        self.cap, self.window, self.lock, self.windows, self.totals = cap, window, threading.Lock(), {}, {}

    def _trim(self, key: str, now: float) -> int:
        entries = self.windows.setdefault(key, deque())
        total = self.totals.get(key, 0)
        while entries and entries[0][0] <= now - self.window:
            total -= entries.popleft()[1]
        self.totals[key] = total
        return total

    def check(self, key: str) -> bool:
        with self.lock:
            return self._trim(key, time.monotonic()) < self.cap

    def record(self, key: str, tokens: int) -> None:
        with self.lock:
            now = time.monotonic()
            self.totals[key] = self._trim(key, now) + tokens
            self.windows[key].append((now, tokens))

    def reset(self, key: str) -> None:
        with self.lock:
            self.windows.pop(key, None)
            self.totals.pop(key, None)


# ---- measuring ------------------------------------------------------------------

LOOP = """
def loop(deadline):
    done = 0
    while perf_counter() < deadline:
        {clear}
        for _ in batch:
{call}
        done += len(batch)
    return done
"""


class Side:
    """One side of a workload: per key, the names a loop needs, the call
    measured and the statement run before each batch of CAP calls."""

    def __init__(self, call: str, clear: str, prepare: Callable[[str], Dict[str, object]]) -> None:
        self.call, self.clear, self.prepare = call, clear, prepare

    def loop(self, key: str) -> Callable[[float], int]:
        names: Dict[str, object] = {"perf_counter": time.perf_counter, "batch": range(CAP), "key": key}
        names.update(self.prepare(key))
        exec(LOOP.format(call=textwrap.indent(self.call, " " * 12), clear=self.clear), names)
        return names["loop"]  # type: ignore[return-value]


def per_call_ns(side: Side, threads: int, seconds: float) -> float:
    """Wall nanoseconds per call of `threads` loops, one key each, started together."""
    loops = [side.loop(f"key-{n}") for n in range(threads)]
    counts = [0] * threads
    start = threading.Barrier(threads + 1)

    def run(n: int) -> None:
        start.wait()
        counts[n] = loops[n](time.perf_counter() + seconds)

    workers = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join()
    return (time.perf_counter() - began) / sum(counts) * 1e9


# ---- the sides ------------------------------------------------------------------


def shared(make: Callable[[], object], per_key: Callable[[object, str], Dict[str, object]]):
    """One limiter per measurement, shared by its threads: `per_key` prepares
    a thread's key on it and returns the loop's names."""
    holder: List[object] = []

    def prepare(key: str) -> Dict[str, object]:
        if not holder:
            holder.append(make())
        return per_key(holder[0], key)

    return prepare


# A Throttle and its deque peer share their methods' names, as do a
# QuotaLimiter and its peer.
def throttle_names(t, key):
    return {"check": t.check, "reset": t.reset, "is_allowed": t.is_allowed}


def throttle_filled(t, key):
    for _ in range(CAP):
        t.check(key)
    return throttle_names(t, key)


def throttle_full(t, key):
    return throttle_filled(t, key) | {"Refused": RateLimitExceededError}


def quota_names(q, key):
    return {"check": q.check, "record": q.record, "reset": q.reset}


def quota_half(q, key):
    q.record(key, CAP // 2)
    return quota_names(q, key)


def quota_full(q, key):
    q.record(key, CAP)
    return quota_names(q, key) | {"Refused": QuotaExceededError}


def deque_quota_half(d, key):
    d.record(key, CAP // 2)
    return {"check": d.check}


def deque_quota_full(d, key):
    d.record(key, CAP)
    return {"check": d.check}


def limits_names(lim, key):
    return {"hit": lim.hit, "test": lim.test, "clear": lim.clear, "item": RateLimitItemPerMinute(CAP)}


def limits_filled(count: int):
    def per_key(lim, key):
        names = limits_names(lim, key)
        for _ in range(count):
            lim.hit(names["item"], key)
        return names

    return per_key


def make_limits():
    return MovingWindowRateLimiter(MemoryStorage())


BOUND = Side("count(key); monotonic()", "pass", lambda key: {"count": ().count, "monotonic": time.monotonic})



def admitted(call: str, statement: str, limiter, peer, names):
    """The "admitted" workload of `call`: each side's window is cleared every CAP requests."""
    return (
        "admitted",
        call,
        {
            "zorvane": (statement, "reset(key)", lambda: shared(lambda: limiter(CAP, WINDOW), names)),
            "deque": (statement, "reset(key)", lambda: shared(lambda: peer(CAP, WINDOW), names)),
            "limits": ("hit(item, key)", "clear(item, key)", lambda: shared(make_limits, limits_names)),
        },
    )


def refused(call: str, limiter, full, peer, peer_full):
    """The "refused" workload of `call`: every side's key is already at the cap."""
    return (
        "refused",
        call,
        {
            "zorvane": (
                "try:\n    check(key)\nexcept Refused:\n    pass",
                "pass",
                lambda: shared(lambda: limiter(CAP, WINDOW), full),
            ),
            "deque": ("check(key)", "pass", lambda: shared(lambda: peer(CAP, WINDOW), peer_full)),
            "limits": ("hit(item, key)", "pass", lambda: shared(make_limits, limits_filled(CAP))),
        },
    )


# workload, zorvane's call, then (call, batch statement, prepare factory) per side
WORKLOADS = [
    admitted("Throttle.check", "check(key)", Throttle, DequeLimiter, throttle_names),
    admitted("QuotaLimiter.check+record", "check(key); record(key, 1)", QuotaLimiter, DequeQuota, quota_names),
    (
        "half",
        "QuotaLimiter.check",
        {
            "zorvane": ("check(key)", "pass", lambda: shared(lambda: QuotaLimiter(CAP, WINDOW), quota_half)),
            "deque": ("check(key)", "pass", lambda: shared(lambda: DequeQuota(CAP, WINDOW), deque_quota_half)),
            "limits": ("test(item, key)", "pass", lambda: shared(make_limits, limits_filled(CAP // 2))),
        },
    ),
    refused("Throttle.check", Throttle, throttle_full, DequeLimiter, throttle_filled),
    refused("QuotaLimiter.check", QuotaLimiter, quota_full, DequeQuota, deque_quota_full),
    (
        "full",
        "Throttle.is_allowed",
        {
            "zorvane": ("is_allowed(key)", "pass", lambda: shared(lambda: Throttle(CAP, WINDOW), throttle_full)),
            "deque": ("is_allowed(key)", "pass", lambda: shared(lambda: DequeLimiter(CAP, WINDOW), throttle_filled)),
            "limits": ("test(item, key)", "pass", lambda: shared(make_limits, limits_filled(CAP))),
        },
    ),
]

SIDES = ("zorvane", "deque", "limits")


def measure(sides, threads: int, seconds: float, repeat: int) -> Dict[int, Dict[str, float]]:
    """threads -> side -> best of `repeat` (a fresh limiter each time), for 1
    and `threads` threads; sides and thread counts take turns, so a busy
    moment of the machine falls on all of them alike."""
    best = {n: {name: float("inf") for name in (*SIDES, "bound")} for n in (1, threads)}
    for _ in range(repeat):
        for n in (1, threads):
            for name in SIDES:
                call, clear, make_prepare = sides[name]
                best[n][name] = min(best[n][name], per_call_ns(Side(call, clear, make_prepare()), n, seconds))
            best[n]["bound"] = min(best[n]["bound"], per_call_ns(BOUND, n, seconds))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.2)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"Limiters: ns per call (cap {CAP} per {WINDOW}s), best of {args.repeat}, {args.seconds}s each;")
    print(f"1 thread on 1 key, {args.threads} threads on {args.threads} keys of one limiter (wall time / all calls)")
    head = f"{'workload':9} {'zorvane call':26} {'thr':>3} {'zorvane':>8} {'deque':>8} {'limits':>8} {'bound':>7}"
    print(head + f" {'z/deque':>8} {'z/limits':>8} {'z/bound':>8} {'z Nt/1t':>8} {'b Nt/1t':>8}")
    targets = None
    for workload, name, sides in WORKLOADS:
        figures = measure(sides, args.threads, args.seconds, args.repeat)
        one = figures[1]
        for threads, f in figures.items():
            z = f["zorvane"]
            print(
                f"{workload:9} {name:26} {threads:3} {z:8.0f} {f['deque']:8.0f} {f['limits']:8.0f} {f['bound']:7.0f}"
                f" {z / f['deque']:8.2f} {z / f['limits']:8.2f} {z / f['bound']:8.2f}"
                f" {z / one['zorvane']:8.2f} {f['bound'] / one['bound']:8.2f}"
            )
        if (workload, name) == ("admitted", "Throttle.check"):
            targets = figures
    one, many = targets[1], targets[args.threads]
    print(
        f"\nTargets, admitted Throttle.check: 1 thread {one['zorvane']:.0f} ns ="
        f" {one['zorvane'] / one['bound']:.2f}x the bound of {one['bound']:.0f} ns (at most 2.50x);"
        f" {args.threads} threads {many['zorvane']:.0f} ns per call = {many['zorvane'] / one['zorvane']:.2f}x"
        f" the 1-thread figure (at most 1.00x; the bound itself: {many['bound'] / one['bound']:.2f}x)"
    )


if __name__ == "__main__":
    main()
