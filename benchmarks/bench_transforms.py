"""Time the dialect transforms on ordinary prompts and on texts of many blank lines.

Run from the repository root after the README's set-up (``bash
scripts/test.sh`` installs the package into ``.venv``)::

    .venv/bin/python benchmarks/bench_transforms.py

Options: ``--lines 10000 100000`` (line feeds per adversarial text),
``--repeat 3`` (best of, on those), ``--seconds 0.5`` (time per
measurement on a prompt, in five rounds that time the bound, the transform
and its `re` form in turn; the best round of each is printed).

Ordinary prompts: the package's own step prompts and triage prompt (2.5 to
4.5 KB of Portuguese with section markers, and a 0.5 KB one without). For
each it prints microseconds per KB of ``apply_claude``, ``apply_gemini``,
``apply_grok`` and ``apply_llama`` as shipped; of the same transforms with
the patterns the module scans itself (the two line patterns and the run of
line feeds) replaced by equivalent ones, so that `re` matches them as it
does for any Python code; and of the bound, one ``text.splitlines()`` and
``"\n".join`` of the same text (a pass that reads and rebuilds the text). It
checks that both give the same text, and prints the ratio of zorvane to
the bound and to `re`.

Adversarial texts: for each size, two texts (only line feeds; lines of a
space between an introduction and a section marker) through
``apply_claude``, ``apply_gemini`` and ``apply_llama``, as shipped and
through `re` (once per row: `re` takes time quadratic in the run of blank
lines), with the times and the ratio.
"""

from __future__ import annotations

import argparse
import contextlib
import re
import time

from zorvane.prompts.dialect import transforms as t

SCANNED_PATTERNS = ("_SECTION_TAG_RE", "_HORIZONTAL_RULE_RE", "_EXCESS_BLANKS_RE")
TRANSFORMS = (t.apply_claude, t.apply_gemini, t.apply_grok, t.apply_llama)


def ordinary_prompts():
    from zorvane.prompts import escalation, feedback, onboarding, scheduling, triage

    return {
        "escalation": escalation.get_escalation_prompt(),
        "onboarding": onboarding.get_onboarding_prompt(),
        "feedback": feedback.get_feedback_prompt(),
        "scheduling": scheduling.get_scheduling_prompt(),
        "triage": triage.get_triage_prompt(),
    }


def best_of(repeat, fn, text):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        result = fn(text)
        best = min(best, time.perf_counter() - started)
    return best, result


def mean_call(fn, text, seconds):
    """The mean time of a call over a loop of about `seconds`."""
    calls, began = 0, time.perf_counter()
    while True:
        fn(text)
        calls += 1
        elapsed = time.perf_counter() - began
        if elapsed >= seconds:
            return elapsed / calls


def best_calls(runs, text, seconds, rounds):
    """Per (function, context) run, the best over `rounds` of its mean call
    time within the context; each round times every run once, so that both
    sides of a ratio are measured under the same load of the machine."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, (fn, context) in enumerate(runs):
            with context():
                fn(text)
                best[i] = min(best[i], mean_call(fn, text, seconds / rounds))
    return best


class ThroughRe:
    """Within it, the scanned patterns are equivalents that `re` matches."""

    def __enter__(self):
        self.own = {name: getattr(t, name) for name in SCANNED_PATTERNS}
        for name, pattern in self.own.items():
            setattr(t, name, re.compile("(?:)" + pattern.pattern, pattern.flags))

    def __exit__(self, *exc):
        for name, pattern in self.own.items():
            setattr(t, name, pattern)


def through_re(fn, text):
    with ThroughRe():
        return best_of(1, fn, text)


def bound(text):
    return "\n".join(text.splitlines())


def bench_prompts(seconds):
    print("Ordinary prompts: microseconds per KB; bound = splitlines + join of the same text")
    print(f"{'prompt':<11} {'KB':>5} {'transform':<13} {'zorvane':>8} {'re':>8} {'bound':>7} {'/bound':>7} {'/re':>6}")
    for label, text in ordinary_prompts().items():
        kb = len(text) / 1000
        for fn in TRANSFORMS:
            with ThroughRe():
                expected = fn(text)
            assert fn(text) == expected, (label, fn.__name__)
            runs = [(bound, contextlib.nullcontext), (fn, contextlib.nullcontext), (fn, ThroughRe)]
            t_bound, ours, theirs = best_calls(runs, text, seconds, 5)
            print(
                f"{label:<11} {kb:5.1f} {fn.__name__:<13} {ours / kb * 1e6:8.2f} {theirs / kb * 1e6:8.2f}"
                f" {t_bound / kb * 1e6:7.2f} {ours / t_bound:6.2f}x {ours / theirs:5.2f}x"
            )


def bench_blank_lines(sizes, repeat):
    print(f"\n{'text':<28} {'transform':<13} {'zorvane s':>10} {'re s':>10} {'ratio':>8}")
    for lines in sizes:
        texts = {
            f"{lines:,} line feeds": "\n" * lines,
            f"{lines:,} space lines": "Intro.\n" + " \n" * lines + "[OUTPUT]\nb",
        }
        for label, text in texts.items():
            for fn in (t.apply_claude, t.apply_gemini, t.apply_llama):
                ours, result = best_of(repeat, fn, text)
                theirs, expected = through_re(fn, text)
                assert result == expected, (label, fn.__name__)
                print(f"{label:<28} {fn.__name__:<13} {ours:>10.4f} {theirs:>10.3f} {theirs / ours:>7.0f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=0.5)
    args = parser.parse_args()
    bench_prompts(args.seconds)
    bench_blank_lines(args.lines, args.repeat)


if __name__ == "__main__":
    main()
