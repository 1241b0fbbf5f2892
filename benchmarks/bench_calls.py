"""Time a call of the package's functions against the same Python ``def``.

Run from the repository root against the installed package (``scripts/test.sh``
installs it, with the core's self-test module ``zorvane._coretest``)::

    .venv/bin/python benchmarks/bench_calls.py

Not with ``PYTHONPATH=src``: that would time whatever development build lies
in the source tree instead. Options: ``--calls 200000`` (calls per timing),
``--repeat 25`` (timings per side and case, the two sides in turn; the best
is kept), ``--tickets 10000``
(tickets in the feedback store).

Cases, each timed in the same run on both sides:

- the call itself: functions of the self-test module whose bodies do nothing
  (``nothing()``, ``pair(a, b)``, ``five(a, b, c, d, e)``, the last two also by
  keyword) against Python functions of the same parameters and the same body;
- ``zorvane.tuning.mapping.get_yaml_for_agent("triage")`` against
  ``def f(agent_name): return mapping.AGENT_TO_YAML.get(agent_name)``;
- ``zorvane.agents.feedback.storage._buscar_ticket`` on a loaded store against
  a Python function doing the same steps over dicts of the same tickets.

Each figure is the time per call, the timing loop included (it is printed as
the floor, beside a call of a builtin C function: no Python-level call can
cost less). Targets: the ratio at most 1.5 for the call cases and
``get_yaml_for_agent``, at most 2 for ``_buscar_ticket``.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import timeit
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple


def per_call(stmt: str, namespace: Dict[str, Any], calls: int, repeat: int) -> float:
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=calls)) / calls


def both_sides(stmt: str, ours: Dict[str, Any], theirs: Dict[str, Any], calls: int,
               repeat: int) -> Tuple[float, float]:
    """Best time per call of `stmt` on each side, the two timed in turn so that
    a busy machine weighs on both alike."""
    timers = [timeit.Timer(stmt, globals=ours), timeit.Timer(stmt, globals=theirs)]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for side, timer in enumerate(timers):
            best[side] = min(best[side], timer.timeit(number=calls) / calls)
    return best[0], best[1]


def python_twins() -> Dict[str, Callable[..., Any]]:
    def nothing():
        return None

    def pair(a, b):
        return a

    def five(a, b, c, d, e):
        return a

    return {"nothing": nothing, "pair": pair, "five": five}


CALL_CASES = [
    ("0 parameters", "nothing()"),
    ("2 positional", "pair(x, y)"),
    ("2 by keyword", "pair(a=x, b=y)"),
    ("5 positional", "five(x, y, x, y, x)"),
    ("5 by keyword", "five(a=x, b=y, c=x, d=y, e=x)"),
]


def call_rows(calls: int, repeat: int) -> List[Tuple[str, float, float, float]]:
    try:
        from zorvane import _coretest
    except ImportError:
        print("zorvane._coretest is not installed (scripts/test.sh installs it): call cases skipped")
        return []
    ours = {name: getattr(_coretest, name) for name in ("nothing", "pair", "five")}
    theirs = python_twins()
    rows = []
    for label, stmt in CALL_CASES:
        z, p = both_sides(stmt, {**ours, "x": 1, "y": "b"}, {**theirs, "x": 1, "y": "b"}, calls, repeat)
        rows.append((label, z, p, 1.5))
    return rows


def mapping_row(calls: int, repeat: int) -> Tuple[str, float, float, float]:
    from zorvane.tuning import mapping

    def get_yaml_for_agent(agent_name):
        return mapping.AGENT_TO_YAML.get(agent_name)

    assert mapping.get_yaml_for_agent("triage") == get_yaml_for_agent("triage")
    stmt = 'f("triage")'
    z, p = both_sides(stmt, {"f": mapping.get_yaml_for_agent}, {"f": get_yaml_for_agent}, calls, repeat)
    return ('get_yaml_for_agent("triage")', z, p, 1.5)


def ticket(i: int) -> Dict[str, Any]:
    stamp = "2025-01-01T09:00:00"
    return {
        "protocolo": f"TKT-20250101-{i:06X}", "tipo": "reclamacao", "descricao": f"Pedido {i} danificado.",
        "email_usuario": f"cliente{i}@exemplo.com.br", "nome_usuario": None, "telefone_usuario": None,
        "prioridade": "media", "status": "aberto", "categoria": None, "data_criacao": stamp,
        "data_atualizacao": stamp, "resposta": None, "atendente": None, "historico": [],
    }


def storage_row(calls: int, repeat: int, tickets: int, folder: Path) -> Tuple[str, float, float, float]:
    from zorvane.agents.feedback import storage as st

    path = folder / "tickets.json"
    tenants: Dict[str, Dict[str, Any]] = {"loja-norte": {}, "_default": {}}
    for i in range(tickets):
        t = ticket(i)
        tenants["loja-norte" if i % 2 else "_default"][t["protocolo"]] = t
    path.write_text(json.dumps({"version": 2, "tenants": tenants}), encoding="utf-8")
    st.configure_feedback_storage(storage_path=path)
    key = ticket(tickets // 2 + 1)["protocolo"]  # an odd number: in loja-norte
    assert st._buscar_ticket(key, tenant_id="loja-norte") is not None

    default_bucket = dict(tenants["_default"])
    by_tenant = {"loja-norte": dict(tenants["loja-norte"])}

    # The same steps in Python: load when the store is empty, the tenant's
    # bucket, the protocol in capitals.
    def buscar_ticket(protocolo: str, *, tenant_id: Optional[str] = None):
        if not default_bucket and not any(by_tenant.values()):
            raise AssertionError("the store is loaded")
        if tenant_id is None or tenant_id == "_default":
            bucket = default_bucket
        else:
            bucket = by_tenant.setdefault(tenant_id, {})
        return bucket.get(protocolo.upper())

    stmt = 'f(key, tenant_id="loja-norte")'
    z, p = both_sides(stmt, {"f": st._buscar_ticket, "key": key}, {"f": buscar_ticket, "key": key}, calls,
                      repeat)
    return ("_buscar_ticket (loaded store)", z, p, 2.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=25)
    parser.add_argument("--tickets", type=int, default=10_000)
    args = parser.parse_args()

    import zorvane

    here = Path(__file__).resolve().parent.parent
    if Path(zorvane.__file__).resolve().is_relative_to(here / "src"):
        print("zorvane is imported from the source tree; run against the installed package", file=sys.stderr)
        return 2
    print(f"zorvane from {Path(zorvane.__file__).parent}, Python {sys.version.split()[0]}")

    floor = per_call("pass", {}, args.calls, args.repeat)
    builtin = per_call("f(x)", {"f": id, "x": 1}, args.calls, args.repeat)
    print(f"floor: the timing loop {floor * 1e9:.1f} ns; a builtin C function call id(x) {builtin * 1e9:.1f} ns")

    rows = call_rows(args.calls, args.repeat)
    rows.append(mapping_row(args.calls, args.repeat))
    with tempfile.TemporaryDirectory() as folder:
        rows.append(storage_row(args.calls, args.repeat, args.tickets, Path(folder)))

    print(f"{'case':32s} {'zorvane':>10s} {'python':>10s} {'ratio':>7s} {'target':>7s}")
    missed = 0
    for label, z, p, target in rows:
        ratio = z / p
        missed += ratio > target
        mark = "" if ratio <= target else "  over target"
        print(f"{label:32s} {z * 1e9:8.1f}ns {p * 1e9:8.1f}ns {ratio:7.2f} {target:7.1f}{mark}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
