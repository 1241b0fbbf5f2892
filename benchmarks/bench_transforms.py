"""Time the dialect transforms on texts of many blank lines, against `re`.

Run from the repository root, after building the extension modules
(``scripts/dev-build NAME`` or ``pip install .``)::

    PYTHONPATH=src .venv/bin/python benchmarks/bench_transforms.py

Options: ``--lines 10000 100000`` (line feeds per text), ``--repeat 3``.

For each size and each of two texts (only line feeds; lines of a space
between an introduction and a section marker) it times ``apply_claude``, ``apply_gemini`` and
``apply_llama`` as shipped (the module's one-pass line scanner) and with the
two line patterns replaced by equivalent ones, so that `re` matches them as it
does for any Python code that searches ``^\\s*...\\s*$`` across lines (once per
row: that path takes time quadratic in the run of blank lines). It checks that
both give the same text and prints the times and the ratio.
"""

from __future__ import annotations

import argparse
import re
import time

from zorvane.prompts.dialect import transforms as t

LINE_PATTERNS = ("_SECTION_TAG_RE", "_HORIZONTAL_RULE_RE")


def best_of(repeat, fn, text):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        result = fn(text)
        best = min(best, time.perf_counter() - started)
    return best, result


def through_re(fn, text):
    own = {name: getattr(t, name) for name in LINE_PATTERNS}
    try:
        for name, pattern in own.items():
            setattr(t, name, re.compile("(?:)" + pattern.pattern, pattern.flags))
        return best_of(1, fn, text)
    finally:
        for name, pattern in own.items():
            setattr(t, name, pattern)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'text':<28} {'transform':<13} {'zorvane s':>10} {'re s':>10} {'ratio':>8}")
    for lines in args.lines:
        texts = {
            f"{lines:,} line feeds": "\n" * lines,
            f"{lines:,} space lines": "Intro.\n" + " \n" * lines + "[OUTPUT]\nb",
        }
        for label, text in texts.items():
            for fn in (t.apply_claude, t.apply_gemini, t.apply_llama):
                ours, result = best_of(args.repeat, fn, text)
                theirs, expected = through_re(fn, text)
                assert result == expected, (label, fn.__name__)
                print(f"{label:<28} {fn.__name__:<13} {ours:>10.4f} {theirs:>10.3f} {theirs / ours:>7.0f}x")


if __name__ == "__main__":
    main()
