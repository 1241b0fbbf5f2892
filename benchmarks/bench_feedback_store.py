"""Time saving and looking up feedback tickets against the straightforward Python way.

Run from the repository root, after building the extension modules
(``scripts/dev-build NAME`` or ``pip install .``)::

    PYTHONPATH=src .venv/bin/python benchmarks/bench_feedback_store.py

Options: ``--sizes 1000 10000 100000`` (tickets already in the file),
``--lookups 20000`` (lookups timed per size), ``--dir PATH`` (where the files
are written; a temporary folder by default, removed afterwards).

For every size it writes a ticket file of that many tickets (per-tenant
layout, three tenants, each ticket with one history entry), then times:

- ``zorvane``: the first lookup (the store takes the file in), lookups of
  random stored protocols, and saves of new tickets (each rewrites the whole
  file: native encoder, temporary file, fsync, rename);
- ``python``: the same done plainly: ``json.load`` of the file into dicts,
  ``dict.get`` lookups, and saves that rebuild the document and write it with
  ``json.dump(indent=2, ensure_ascii=False)`` to a temporary file, fsync and
  ``os.replace``.

It checks that both files end up holding the same tickets and prints the
time per lookup and per save. A lookup should not grow with the file; a save
grows with it, linearly at most.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Dict, List

from zorvane.agents.feedback import storage as st

TENANTS = ["loja-norte", "loja-sul", "_default"]


def ticket_object(i: int, created: datetime) -> Dict[str, Any]:
    stamp = created.isoformat()
    return {
        "protocolo": f"TKT-{created:%Y%m%d}-{i:06X}", "tipo": "reclamacao",
        "descricao": f"Pedido {i} chegou com a embalagem danificada e faltando um item.",
        "email_usuario": f"cliente{i}@exemplo.com.br", "nome_usuario": "Cliente da Silva",
        "telefone_usuario": "11 99999-0000", "prioridade": "alta", "status": "aberto", "categoria": "entrega",
        "data_criacao": stamp, "data_atualizacao": stamp, "resposta": None, "atendente": None,
        "historico": [{"data": stamp, "acao": "criado", "detalhes": "Ticket registrado pelo agente de feedback"}],
    }


def write_file(path: Path, size: int) -> List[tuple]:
    start = datetime(2025, 1, 1, 9, 0, 0)
    tenants: Dict[str, Dict[str, Any]] = {t: {} for t in TENANTS}
    keys = []
    for i in range(size):
        obj = ticket_object(i, start + timedelta(seconds=i, microseconds=i % 1000))
        tenant = TENANTS[i % len(TENANTS)]
        tenants[tenant][obj["protocolo"]] = obj
        keys.append((tenant, obj["protocolo"]))
    path.write_text(json.dumps({"version": 2, "tenants": tenants}, indent=2, ensure_ascii=False), encoding="utf-8")
    return keys


def reset_store(path: Path) -> None:
    st._tickets_storage = {}
    st._tenants_tickets.clear()
    st._loaded_path = None
    st.configure_feedback_storage(storage_path=path)


def tenant_arg(tenant: str):
    return None if tenant == "_default" else tenant


def time_zorvane(path: Path, keys: List[tuple], lookups: int, saves: int, rng: random.Random) -> Dict[str, float]:
    reset_store(path)
    t0 = time.perf_counter()
    tenant, key = keys[0]
    assert st._buscar_ticket(key, tenant_id=tenant_arg(tenant)) is not None
    first = time.perf_counter() - t0

    picks = [rng.choice(keys) for _ in range(lookups)]
    t0 = time.perf_counter()
    for tenant, key in picks:
        st._buscar_ticket(key, tenant_id=tenant_arg(tenant))
    lookup = (time.perf_counter() - t0) / lookups

    t0 = time.perf_counter()
    for n in range(saves):
        t = st.Ticket(f"NEW-{n}", "duvida", "Uma dúvida nova sobre o pedido.", "novo@exemplo.com.br")
        t.adicionar_historico("criado")
        st._salvar_ticket(t, tenant_id="loja-norte")
    save = (time.perf_counter() - t0) / saves
    return {"first": first, "lookup": lookup, "save": save}


def python_save(path: Path, tenants: Dict[str, Dict[str, Any]]) -> None:
    doc = {"version": 2, "tenants": tenants}
    temp = path.with_name(path.name + ".tmp")
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def time_python(path: Path, keys: List[tuple], lookups: int, saves: int, rng: random.Random) -> Dict[str, float]:
    t0 = time.perf_counter()
    with open(path, encoding="utf-8") as f:
        tenants = json.load(f)["tenants"]
    tenant, key = keys[0]
    assert tenants[tenant].get(key.upper()) is not None
    first = time.perf_counter() - t0

    picks = [rng.choice(keys) for _ in range(lookups)]
    t0 = time.perf_counter()
    for tenant, key in picks:
        tenants.get(tenant, {}).get(key.upper())
    lookup = (time.perf_counter() - t0) / lookups

    t0 = time.perf_counter()
    for n in range(saves):
        now = datetime.now().isoformat()
        obj = {**ticket_object(n, datetime.now()), "protocolo": f"NEW-{n}", "data_criacao": now,
               "data_atualizacao": now}
        tenants.setdefault("loja-norte", {})[f"NEW-{n}"] = obj
        python_save(path, tenants)
    save = (time.perf_counter() - t0) / saves
    return {"first": first, "lookup": lookup, "save": save}


def stored_keys(path: Path) -> Dict[str, set]:
    doc = json.loads(path.read_text(encoding="utf-8"))
    return {t: set(b) for t, b in doc["tenants"].items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--lookups", type=int, default=20000)
    parser.add_argument("--dir", type=Path, default=None)
    args = parser.parse_args()

    folder = args.dir or Path(tempfile.mkdtemp(prefix="bench-feedback-"))
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    rows = []
    try:
        for size in args.sizes:
            saves = max(3, min(50, 200000 // size))
            ours, theirs = folder / f"zorvane-{size}.json", folder / f"python-{size}.json"
            keys = write_file(ours, size)
            shutil.copyfile(ours, theirs)
            z = time_zorvane(ours, keys, args.lookups, saves, rng)
            p = time_python(theirs, keys, args.lookups, saves, rng)
            assert stored_keys(ours) == stored_keys(theirs), "the two files differ in their tickets"
            rows.append((size, saves, ours.stat().st_size, z, p))
            print(f"{size:>7} tickets ({ours.stat().st_size / 1e6:6.1f} MB): "
                  f"lookup {z['lookup'] * 1e6:6.2f} us vs {p['lookup'] * 1e6:6.2f} us | "
                  f"save {z['save'] * 1e3:8.2f} ms vs {p['save'] * 1e3:8.2f} ms ({p['save'] / z['save']:4.1f}x) | "
                  f"first lookup (load) {z['first']:6.3f} s vs {p['first']:6.3f} s", flush=True)
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)
    if len(rows) > 1:
        (n0, _, _, z0, _), (n1, _, _, z1, _) = rows[0], rows[-1]
        print(f"from {n0} to {n1} tickets: lookup x{z1['lookup'] / z0['lookup']:.2f}, "
              f"save x{z1['save'] / z0['save']:.1f} (file x{n1 / n0:.0f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
