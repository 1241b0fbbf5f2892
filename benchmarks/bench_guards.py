"""Time the guard tools' scanners against re, RE2 and hyperscan.

Run from the repository root after the README's set-up (``bash
scripts/test.sh`` installs the package into ``.venv``), with the peers of the
``bench`` extra installed (``.venv/bin/pip install google-re2 hyperscan``;
a peer that is missing is left out)::

    .venv/bin/python benchmarks/bench_guards.py

Options: ``--seconds 1.0`` (time per measurement), ``--sizes 1000 100000
1000000`` (text length in characters).

Each row scans one Portuguese customer message repeated to the size, for
personal data and for the intent hints at once:

- ``zorvane``: ``_detect(text)`` and ``_classify(text)``, reports and all;
- ``re, per pattern``: the same patterns run through ``re`` the way the
  module describes (nine ``finditer`` passes with the span rules, then the
  hint lists searched with ``re.search(pattern, text.lower(),
  re.IGNORECASE)``); its reports and intent must equal zorvane's, or the
  run stops;
- ``re, one alternation``: every pattern in one precompiled alternation of
  named groups (``(?i:...)`` where the module folds case), one ``finditer``;
- ``RE2, one alternation``: the same alternation in ``google-re2``;
- ``hyperscan, one pass``: every pattern in one database (leftmost start of
  match for the data patterns, one match each for the hints), one scan of
  the UTF-8 bytes, matches collected by the callback.

What the peers cannot express, and so why their matches differ from re's
(the ``same`` column compares each peer's matches with re's per-pattern
matches and hint flags on the timed text, ``probe`` on a short text made to
show the differences below):

- one alternation, in any engine, gives at most one match per position and
  none overlapping: the phone number inside a CPF, the CEP on the span of
  an RG, a hint inside a data match are lost;
- RE2's ``\\d``, ``\\w``, ``\\s`` and ``\\b`` are ASCII only: digits of other
  scripts, accented letters (``\\bol[áa]\\b`` misses "olá ") and no-break
  spaces fall outside them;
- hyperscan refuses ``\\b`` in its Unicode mode, so it runs with ASCII
  classes too; it reports every end of every match (overlapping ones
  included, not re's leftmost-first non-overlapping matches), in byte
  offsets.

Printed per size: microseconds per KB of each (the best of five rounds of
mean call times), the ratio of zorvane to each peer, and the bound: one read of every character of the text
(``str.count``), which no scanner can beat.
"""

from __future__ import annotations

import argparse
import re
import time
from typing import Callable, List

from zorvane.guardrails import vetting

try:
    import re2
except ImportError:  # the bench extra is not installed
    re2 = None
try:
    import hyperscan
except ImportError:
    hyperscan = None

HINT_LISTS = ("_HUMAN_HANDOFF_PATTERNS", "_IN_SCOPE_HINTS", "_COURTESY_HINTS", "_OFF_TOPIC_HINTS")

MESSAGE = (
    "Olá, bom dia! Gostaria de saber sobre a segunda via do meu boleto: o pedido 4521 ainda não chegou "
    "e a cobrança veio em dobro. Meu nome é João da Silva, moro na Rua das Flores, 123, apartamento 45, "
    "em São Paulo, CEP 01310-100. Meu e-mail é joao.silva@exemplo.com.br e o telefone (11) 91234-5678. "
    "Preciso cancelar o plano e pedir reembolso da cobrança indevida de março; obrigado pela atenção. "
    "Minha filha de 8 anos também usa o plano. "
)


# Overlapping matches of different kinds, digits of another script, an
# accented letter before a word boundary, a no-break space.
PROBE = "CPF 12345678909, RG 12345678, fone ١١٩١٢٣٤٥٦٧٨. Olá! Quero falar com um\u00a0atendente."


# ---- re, per pattern: the reference -----------------------------------------------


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


def flags_of(lower: str) -> List[bool]:
    return [any(re.search(p, lower, re.IGNORECASE) for p in getattr(vetting, name)) for name in HINT_LISTS]


def python_classify(text: str) -> str:
    handoff, in_scope, courtesy, off_topic = flags_of(text.lower())
    if handoff and in_scope:
        return "mixed_in_scope_and_handoff"
    if handoff:
        return "escalate_human"
    if off_topic and not in_scope:
        return "off_topic"
    if in_scope or courtesy:
        return "in_scope"
    return "ambiguous"


def reference_matches(text: str):
    """re's own matches: every data pattern's, and which hint lists match."""
    spans = {(kind, m.span()) for kind, p in vetting._PII_PATTERNS.items() for m in p.finditer(text)}
    return spans, flags_of(text.lower())


# ---- the peers --------------------------------------------------------------------


def patterns():
    """(group name, source, case-insensitive) for every data pattern and hint."""
    out = [(kind, p.pattern, bool(p.flags & re.IGNORECASE)) for kind, p in vetting._PII_PATTERNS.items()]
    for k, name in enumerate(HINT_LISTS):
        out += [(f"hint{k}_{j}", p, True) for j, p in enumerate(getattr(vetting, name))]
    return out


def alternation() -> str:
    return "|".join(f"(?P<{name}>{'(?i:' + src + ')' if fold else src})" for name, src, fold in patterns())


def matches_of(finditer: Callable[[str], object], text: str):
    spans, flags = set(), [False] * len(HINT_LISTS)
    for m in finditer(text):
        name = m.lastgroup
        if name.startswith("hint"):
            flags[int(name[4])] = True
        else:
            spans.add((name, m.span()))
    return spans, flags


def hyperscan_scanner():
    """One database of every pattern, and a scan that collects the matches."""
    entries = patterns()
    base = hyperscan.HS_FLAG_UTF8
    flags = [
        base | (hyperscan.HS_FLAG_CASELESS if fold else 0)
        | (hyperscan.HS_FLAG_SINGLEMATCH if name.startswith("hint") else hyperscan.HS_FLAG_SOM_LEFTMOST)
        for name, _, fold in entries
    ]
    db = hyperscan.Database()
    db.compile(expressions=[src.encode() for _, src, _ in entries], ids=list(range(len(entries))), flags=flags)
    scratch = hyperscan.Scratch(db)

    def scan(text: str):
        found = []
        db.scan(text.encode(), match_event_handler=lambda i, start, end, f, ctx: found.append((i, start, end)),
                scratch=scratch)
        return found

    def matches(text: str):
        """The matches in code-point offsets, as the reference counts them."""
        raw = text.encode()
        offsets, pos = [0] * (len(raw) + 1), 0
        for i, ch in enumerate(text):
            n = len(ch.encode())
            for b in range(n):
                offsets[pos + b] = i
            pos += n
        offsets[len(raw)] = len(text)
        spans, hint_flags = set(), [False] * len(HINT_LISTS)
        for i, start, end in scan(text):
            name = entries[i][0]
            if name.startswith("hint"):
                hint_flags[int(name[4])] = True
            else:
                spans.add((name, (offsets[start], offsets[end])))
        return spans, hint_flags

    return scan, matches


# ---- timing -----------------------------------------------------------------------


def per_call(fn: Callable[[], object], seconds: float, rounds: int = 5) -> float:
    """The best, over `rounds` rounds sharing `seconds`, of the mean time of a call
    (the best round is the one the machine's other load disturbed least)."""
    fn()
    best = float("inf")
    for _ in range(rounds):
        calls, began = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            elapsed = time.perf_counter() - began
            if elapsed >= seconds / rounds:
                break
        best = min(best, elapsed / calls)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000, 100_000, 1_000_000])
    args = parser.parse_args()

    peers = {"re, per pattern": None}
    alt_re = re.compile(alternation())
    peers["re, one alternation"] = (alt_re.finditer, lambda text: matches_of(alt_re.finditer, text))
    if re2 is not None:
        alt_re2 = re2.compile(alternation())
        peers["RE2, one alternation"] = (alt_re2.finditer, lambda text: matches_of(alt_re2.finditer, text))
    else:
        print("RE2 (google-re2) not installed: left out")
    if hyperscan is not None:
        peers["hyperscan, one pass"] = hyperscan_scanner()
    else:
        print("hyperscan not installed: left out")

    print("PII + intent scan, microseconds per KB (zorvane: _detect + _classify); ratio = zorvane / peer")
    print(f"{'size':>9} {'zorvane':>8} {'peer':<21} {'peer us/KB':>10} {'ratio':>6} {'same':>5} {'probe':>5}"
          f" {'bound us/KB':>12}")
    probe = reference_matches(PROBE)
    for size in args.sizes:
        text = (MESSAGE * (size // len(MESSAGE) + 1))[:size]
        kb = size / 1000
        ours = (vetting._detect(text), vetting._classify(text))
        assert ours == (python_detect(text), python_classify(text)), "zorvane's results differ from re's"
        reference = reference_matches(text)
        t_ours = per_call(lambda: (vetting._detect(text), vetting._classify(text)), args.seconds)
        t_bound = per_call(lambda: text.count("\0"), args.seconds)
        for name, peer in peers.items():
            if peer is None:
                t_peer = per_call(lambda: (python_detect(text), python_classify(text)), args.seconds)
                same = on_probe = "yes"
            else:
                scan, matches = peer
                t_peer = per_call(lambda: list(scan(text)), args.seconds)
                same = "yes" if matches(text) == reference else "no"
                on_probe = "yes" if matches(PROBE) == probe else "no"
            print(
                f"{size:>9,} {t_ours / kb * 1e6:8.1f} {name:<21} {t_peer / kb * 1e6:10.1f}"
                f" {t_ours / t_peer:5.2f}x {same:>5} {on_probe:>5} {t_bound / kb * 1e6:12.3f}"
            )


if __name__ == "__main__":
    main()
