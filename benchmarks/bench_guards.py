"""Time the traffic limiters and the guard tools against the plain Python ways.

Run from the repository root, after building the extension modules
(``scripts/dev-build NAME`` or ``pip install .``), with the ``bench`` extra
(the ``limits`` package) installed::

    PYTHONPATH=src .venv/bin/python benchmarks/bench_guards.py

Options: ``--seconds 1.0`` (time per measurement), ``--threads 8``.

Limiters, against ``limits``' in-memory moving-window limiter
(``MovingWindowRateLimiter`` on ``MemoryStorage``), same cap (100 per 60 s):

- ``admitted``: ``Throttle.check``, and ``QuotaLimiter.check`` followed by
  ``record`` (one call in the figures), against ``hit``; each key is cleared
  every 100 calls (``reset`` / ``clear``) so every call is admitted and no
  window outgrows the cap;
- ``half``: ``QuotaLimiter.check`` against ``test`` on a half-full window
  (both only read);
- ``refused``: calls on a full window (``check`` raises and the caller
  catches, ``hit`` returns False);
- ``full``: ``Throttle.is_allowed`` against ``test`` on a full window.

Each runs on 1 thread with 1 key and on N threads sharing one limiter with a
key each; the figures are calls per second over all threads, and the ratio
of N threads to 1 thread shows whether threads convoy on a lock (1.0 means
none: the calls are GIL-bound and brief).

Guard tools: ``_detect`` + ``_classify`` on Portuguese customer messages of
1 KB, 100 KB and 1 MB against the same patterns run through ``re`` the way
the module describes (nine ``finditer`` passes with the span rules, then the
hint lists searched with ``re.search(pattern, text.lower(), re.IGNORECASE)``);
both must give the same reports and intents. Printed: MB/s and microseconds
per KB, which stay flat when the scan is linear.
"""

from __future__ import annotations

import argparse
import re
import threading
import time
from typing import Callable, List

from limits import RateLimitItemPerMinute
from limits.storage import MemoryStorage
from limits.strategies import MovingWindowRateLimiter

from zorvane.guardrails import vetting
from zorvane.utils.quota import QuotaExceededError, QuotaLimiter
from zorvane.utils.throttle import RateLimitExceededError, Throttle

CAP = 100  # per window, for every limiter
WINDOW = 60


# ---- limiters ------------------------------------------------------------------


def rate(build: Callable[[], Callable[[str], Callable[[float], int]]], threads: int, seconds: float) -> float:
    """Calls per second of `threads` loops on one shared limiter, one key each."""
    make_loop = build()
    loops = [make_loop(f"key-{n}") for n in range(threads)]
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
    return sum(counts) / (time.perf_counter() - began)


def batches(call: Callable[[], object], clear: Callable[[], object]) -> Callable[[float], int]:
    """Runs `call` in batches of CAP after `clear`, until the deadline."""

    def loop(deadline: float) -> int:
        done = 0
        while time.perf_counter() < deadline:
            clear()
            for _ in range(CAP):
                call()
            done += CAP
        return done

    return loop


def repeated(call: Callable[[], object]) -> Callable[[float], int]:
    def loop(deadline: float) -> int:
        done = 0
        while time.perf_counter() < deadline:
            for _ in range(1000):
                call()
            done += 1000
        return done

    return loop


# Each workload builds one limiter and returns, per key, the loop a thread runs.


def throttle_admitted():
    t = Throttle(CAP, WINDOW)
    return lambda key: batches(lambda: t.check(key), lambda: t.reset(key))


def quota_admitted():
    q = QuotaLimiter(CAP, WINDOW)

    def per_key(key):
        def call():
            q.check(key)
            q.record(key, 1)

        return batches(call, lambda: q.reset(key))

    return per_key


def quota_check():
    q = QuotaLimiter(CAP, WINDOW)

    def per_key(key):
        q.record(key, CAP // 2)
        return repeated(lambda: q.check(key))

    return per_key


def limits_half(call_name):
    lim, item = MovingWindowRateLimiter(MemoryStorage()), RateLimitItemPerMinute(CAP)

    def per_key(key):
        for _ in range(CAP // 2):
            lim.hit(item, key)
        call = getattr(lim, call_name)
        return repeated(lambda: call(item, key))

    return lambda: per_key


def limits_admitted():
    lim, item = MovingWindowRateLimiter(MemoryStorage()), RateLimitItemPerMinute(CAP)
    return lambda key: batches(lambda: lim.hit(item, key), lambda: lim.clear(item, key))


def throttle_refused():
    t = Throttle(CAP, WINDOW)

    def per_key(key):
        for _ in range(CAP):
            t.check(key)

        def call():
            try:
                t.check(key)
            except RateLimitExceededError:
                pass

        return repeated(call)

    return per_key


def quota_refused():
    q = QuotaLimiter(CAP, WINDOW)

    def per_key(key):
        q.record(key, CAP)

        def call():
            try:
                q.check(key)
            except QuotaExceededError:
                pass

        return repeated(call)

    return per_key


def limits_full(call_name):
    lim, item = MovingWindowRateLimiter(MemoryStorage()), RateLimitItemPerMinute(CAP)

    def per_key(key):
        for _ in range(CAP):
            lim.hit(item, key)
        call = getattr(lim, call_name)
        return repeated(lambda: call(item, key))

    return lambda: per_key


def throttle_test():
    t = Throttle(CAP, WINDOW)

    def per_key(key):
        for _ in range(CAP):
            t.check(key)
        return repeated(lambda: t.is_allowed(key))

    return per_key


WORKLOADS = [
    ("admitted", "Throttle.check", throttle_admitted, limits_admitted, "hit"),
    ("admitted", "QuotaLimiter.check+record", quota_admitted, limits_admitted, "hit"),
    ("half", "QuotaLimiter.check", quota_check, limits_half("test"), "test"),
    ("refused", "Throttle.check", throttle_refused, limits_full("hit"), "hit"),
    ("refused", "QuotaLimiter.check", quota_refused, limits_full("hit"), "hit"),
    ("full", "Throttle.is_allowed", throttle_test, limits_full("test"), "test"),
]


def bench_limiters(seconds: float, threads: int) -> None:
    print(f"Limiters: calls per second (cap {CAP} per {WINDOW}s), 1 thread/1 key and {threads} threads/{threads} keys")
    head = f"{'workload':9} {'zorvane':26} {'limits':6} {'zorvane 1t':>11} {'limits 1t':>10} {'ratio':>6}"
    print(head + f" {'zorvane Nt':>11} {'limits Nt':>10} {'ratio':>6} {'Nt/1t':>6}")
    for workload, name, ours, theirs, their_name in WORKLOADS:
        ours_1, theirs_1 = rate(ours, 1, seconds), rate(theirs, 1, seconds)
        ours_n, theirs_n = rate(ours, threads, seconds), rate(theirs, threads, seconds)
        print(
            f"{workload:9} {name:26} {their_name:6} {ours_1:11,.0f} {theirs_1:10,.0f} {ours_1 / theirs_1:5.1f}x"
            f" {ours_n:11,.0f} {theirs_n:10,.0f} {ours_n / theirs_n:5.1f}x {ours_n / ours_1:6.2f}"
        )


# ---- guard tools ----------------------------------------------------------------

MESSAGE = (
    "Olá, bom dia! Gostaria de saber sobre a segunda via do meu boleto: o pedido 4521 ainda não chegou "
    "e a cobrança veio em dobro. Meu nome é João da Silva, moro na Rua das Flores, 123, apartamento 45, "
    "em São Paulo, CEP 01310-100. Meu e-mail é joao.silva@exemplo.com.br e o telefone (11) 91234-5678. "
    "Preciso cancelar o plano e pedir reembolso da cobrança indevida de março; obrigado pela atenção. "
    "Minha filha de 8 anos também usa o plano. "
)


def python_detect(text: str):
    """The detection as the module describes it, on re."""
    hits, seen = [], set()
    for kind, pattern in vetting._PII_PATTERNS.items():
        for match in pattern.finditer(text):
            span = match.span()
            if span in seen:
                continue
            found = match.group()
            if kind == "credit_card" and not vetting._luhn(found):
                continue
            if kind == "phone_br" and any(s <= span[0] and e >= span[1] for s, e in seen):
                continue
            hits.append(vetting.PIIHit(kind, span, found[:32].strip()))
            seen.add(span)
    summary = ", ".join(f"{h.kind}={h.sample!r}" for h in hits) if hits else "no PII"
    return vetting.PIIReport(found=bool(hits), hits=hits, summary=summary)


def python_classify(text: str) -> str:
    lower = text.lower()

    def any_of(patterns: List[str]) -> bool:
        return any(re.search(p, lower, re.IGNORECASE) for p in patterns)

    handoff = any_of(vetting._HUMAN_HANDOFF_PATTERNS)
    in_scope = any_of(vetting._IN_SCOPE_HINTS)
    courtesy = any_of(vetting._COURTESY_HINTS)
    off_topic = any_of(vetting._OFF_TOPIC_HINTS)
    if handoff and in_scope:
        return "mixed_in_scope_and_handoff"
    if handoff:
        return "escalate_human"
    if off_topic and not in_scope:
        return "off_topic"
    if in_scope or courtesy:
        return "in_scope"
    return "ambiguous"


def per_call(fn: Callable[[], object], seconds: float) -> float:
    fn()
    calls, began = 0, time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - began
        if elapsed >= seconds:
            return elapsed / calls


def bench_tools(seconds: float) -> None:
    print("\nGuard tools: _detect + _classify, MB/s and us per KB (text length in characters)")
    print(f"{'size':>9} {'zorvane MB/s':>13} {'re MB/s':>9} {'ratio':>6} {'zorvane us/KB':>14} {'re us/KB':>9}")
    for size in (1_000, 100_000, 1_000_000):
        text = (MESSAGE * (size // len(MESSAGE) + 1))[:size]
        ours = (vetting._detect(text), vetting._classify(text))
        assert ours == (python_detect(text), python_classify(text)), "results differ"
        t_ours = per_call(lambda: (vetting._detect(text), vetting._classify(text)), seconds)
        t_re = per_call(lambda: (python_detect(text), python_classify(text)), seconds)
        mb = len(text.encode()) / 1e6
        kb = size / 1000
        print(
            f"{size:>9,} {mb / t_ours:13.2f} {mb / t_re:9.2f} {t_re / t_ours:5.1f}x"
            f" {t_ours / kb * 1e6:14.1f} {t_re / kb * 1e6:9.1f}"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    bench_limiters(args.seconds, args.threads)
    bench_tools(args.seconds)


if __name__ == "__main__":
    main()
