"""Time the ticket file and ticket lookups against what a Python developer would write.

Run from the repository root after ``bash scripts/test.sh`` (which installs
the package into ``.venv``), with the ``bench`` extra's ``orjson``
(``.venv/bin/pip install orjson``)::

    .venv/bin/python benchmarks/bench_feedback_store.py

Options: ``--sizes 1000 10000 100000`` (tickets in the file), ``--repeats 7``
(rounds, each timing every contender once in turn; median and minimum printed), ``--lookups 200000``,
``--dir PATH`` (where the files are written; a temporary folder by default,
removed afterwards).

Every size writes a ticket file of that many tickets (per-tenant layout,
three tenants, each ticket with one history entry) and times, in one run:

- ``load``: ``_load_tickets_from_file`` into an empty store, against the same
  work done plainly with a dataclass of the same fields: ``json.loads`` (and
  ``orjson.loads``) of the file, ``datetime.fromisoformat`` for the two dates
  and one dataclass per ticket under its upper-cased key. Bound: reading the
  file's bytes.
- ``save``: ``_save_tickets_to_file`` of the loaded store, against
  ``orjson.dumps`` of the same dataclass tickets (``OPT_INDENT_2``, whose
  bytes are checked equal to the store's file) and ``json.dumps(indent=2,
  ensure_ascii=False)`` of one dict per ticket; each peer writes a temporary
  file, fsyncs it and renames it over the target, as the store does (whose
  figure also holds its lock, the check that the file is the one it last
  wrote and the removal of stale temporaries). Bound: that write + fsync +
  rename of the same bytes.
- ``lookup``: ``_buscar_ticket`` of random stored protocols (the tenant's
  bucket, upper-cased key) against a Python function doing the same over
  dicts; and, with an empty store and no file at the path, against a Python
  function that checks for the file (``os.stat``) before the dict lookup.
  ``call floor`` is a call of the package's ``_get_storage_path``, whose body
  is one attribute read: what any call of a package function costs.

Ratios are zorvane / peer: below 1.0 zorvane is faster.
"""

from __future__ import annotations

import argparse
import dataclasses
import gc
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import orjson

from zorvane.agents.feedback import storage as st

TENANTS = ["_default", "loja-norte", "loja-sul"]  # the order the store writes them in


@dataclass
class Ticket:
    """The plain peer's record: the store's ticket fields, in its order."""

    protocolo: str
    tipo: str
    descricao: str
    email_usuario: str
    nome_usuario: str = ""
    telefone_usuario: str = ""
    prioridade: str = "normal"
    status: str = "aberto"
    categoria: str = ""
    data_criacao: datetime = field(default_factory=datetime.now)
    data_atualizacao: datetime = field(default_factory=datetime.now)
    resposta: Optional[str] = None
    atendente: Optional[str] = None
    historico: List[Dict[str, Any]] = field(default_factory=list)


FIELDS = [f.name for f in dataclasses.fields(Ticket)]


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


# -- the peers -----------------------------------------------------------------------------


def peer_ticket(obj: Dict[str, Any]) -> Ticket:
    data = dict(obj)
    data["data_criacao"] = datetime.fromisoformat(data["data_criacao"])
    data["data_atualizacao"] = datetime.fromisoformat(data["data_atualizacao"])
    return Ticket(**data)


def peer_buckets(doc: Dict[str, Any]) -> Dict[str, Dict[str, Ticket]]:
    return {tenant: {key.upper(): peer_ticket(obj) for key, obj in bucket.items()}
            for tenant, bucket in doc["tenants"].items()}


def json_load(path: Path) -> Dict[str, Dict[str, Ticket]]:
    return peer_buckets(json.loads(path.read_text(encoding="utf-8")))


def orjson_load(path: Path) -> Dict[str, Dict[str, Ticket]]:
    return peer_buckets(orjson.loads(path.read_bytes()))


def replace_file(path: Path, data: bytes) -> None:
    temp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temp, path)
    folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def orjson_document(buckets: Dict[str, Dict[str, Ticket]]) -> bytes:
    return orjson.dumps({"version": 2, "tenants": buckets}, option=orjson.OPT_INDENT_2)


def json_document(buckets: Dict[str, Dict[str, Ticket]]) -> bytes:
    def as_dict(t: Ticket) -> Dict[str, Any]:
        out = {name: getattr(t, name) for name in FIELDS}
        out["data_criacao"] = t.data_criacao.isoformat()
        out["data_atualizacao"] = t.data_atualizacao.isoformat()
        return out

    doc = {"version": 2, "tenants": {tenant: {key: as_dict(t) for key, t in bucket.items()}
                                     for tenant, bucket in buckets.items()}}
    return json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8")


# -- timing ------------------------------------------------------------------------------------


def timed(run: Callable[[], Any], repeats: int, before: Callable[[], Any] = lambda: None) -> List[float]:
    times = []
    for _ in range(repeats):
        before()
        gc.collect()
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return times


def interleaved(runs: Dict[str, Callable[[], Any]], repeats: int,
                before: Dict[str, Callable[[], Any]] = {}) -> Dict[str, List[float]]:
    """Each contender once per round, in turn, so a change of machine load hits all alike."""
    times: Dict[str, List[float]] = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            times[name] += timed(run, 1, before.get(name, lambda: None))
    return times


def reset_store(path: Path) -> None:
    st._tickets_storage = {}
    st._tenants_tickets.clear()
    st._loaded_path = None
    st.configure_feedback_storage(storage_path=path)


def as_tuple(t: Any) -> tuple:
    return tuple(getattr(t, name) for name in FIELDS)


def same_tickets(peer: Dict[str, Dict[str, Ticket]]) -> bool:
    ours = st._all_buckets()
    return set(ours) == set(peer) and all(
        list(ours[t]) == list(peer[t]) and all(as_tuple(ours[t][k]) == as_tuple(v) for k, v in peer[t].items())
        for t in peer)


def per_call(run: Callable[[], Any], calls: int, repeats: int) -> List[float]:
    return [t / calls for t in timed(run, repeats)]


def row(label: str, ours: List[float], peers: Dict[str, List[float]], bound: Optional[List[float]], unit: str,
        scale: float) -> None:
    def fig(ts: List[float]) -> str:
        return f"{statistics.median(ts) * scale:9.3f} (min {min(ts) * scale:9.3f})"

    parts = [f"{label:<28} zorvane {fig(ours)} {unit}"]
    for name, ts in peers.items():
        parts.append(f"{name} {fig(ts)} {unit} ratio {statistics.median(ours) / statistics.median(ts):5.2f}"
                     f" (min {min(ours) / min(ts):5.2f})")
    if bound is not None:
        parts.append(f"bound {fig(bound)} {unit} ({statistics.median(ours) / statistics.median(bound):5.2f}x)")
    print(" | ".join(parts), flush=True)


def bench_size(folder: Path, size: int, repeats: int, lookups: int, rng: random.Random) -> None:
    ours, theirs = folder / f"zorvane-{size}.json", folder / f"peer-{size}.json"
    keys = write_file(ours, size)
    original = ours.read_bytes()
    print(f"-- {size} tickets, {len(original) / 1e6:.1f} MB", flush=True)

    # load
    t = interleaved({"bound": ours.read_bytes, "zorvane": st._load_tickets_from_file,
                     "json": lambda: json_load(ours), "orjson": lambda: orjson_load(ours)}, repeats,
                    before={"zorvane": lambda: reset_store(ours)})
    bound, z_load, j_load, o_load = t["bound"], t["zorvane"], t["json"], t["orjson"]
    peer = json_load(ours)
    assert same_tickets(peer), "the store and the peer read different tickets"
    row("load", z_load, {"json": j_load, "orjson": o_load}, bound, "ms", 1e3)

    # save: the store rewrites its file; the peers write theirs from the same tickets
    st._save_tickets_to_file()
    assert ours.read_bytes() == original, "the store's save changed the file's bytes"
    assert orjson_document(peer) == original, "orjson's document differs from the store's file"
    assert json_document(peer) == original, "json's document differs from the store's file"
    t = interleaved({"zorvane": st._save_tickets_to_file,
                     "orjson": lambda: replace_file(theirs, orjson_document(peer)),
                     "json": lambda: replace_file(theirs, json_document(peer)),
                     "bound": lambda: replace_file(theirs, original)}, repeats)
    z_save, o_save, j_save, w_save = t["zorvane"], t["orjson"], t["json"], t["bound"]
    assert theirs.read_bytes() == ours.read_bytes() == original
    row("save (write+fsync+rename)", z_save, {"orjson": o_save, "json": j_save}, w_save, "ms", 1e3)

    # lookup in a loaded store
    picks = [rng.choice(keys) for _ in range(lookups)]
    args = [(key, None if tenant == "_default" else tenant) for tenant, key in picks]
    default, tenants = peer.pop("_default"), peer

    def python_lookup(protocolo: str, tenant_id: Optional[str] = None) -> Optional[Ticket]:
        if not default and not any(tenants.values()):
            pass  # the lazy load would run here
        bucket = default if not tenant_id or tenant_id == "_default" else tenants.setdefault(tenant_id, {})
        return bucket.get(protocolo.upper())

    lookup = st._buscar_ticket

    def run_ours() -> None:
        for key, tenant in args:
            lookup(key, tenant_id=tenant)

    def run_peer() -> None:
        for key, tenant in args:
            python_lookup(key, tenant_id=tenant)

    def run_loop() -> None:
        for key, tenant in args:
            pass

    loop = per_call(run_loop, lookups, repeats)
    z_look = [t - statistics.median(loop) for t in per_call(run_ours, lookups, repeats)]
    p_look = [t - statistics.median(loop) for t in per_call(run_peer, lookups, repeats)]
    row("lookup, loaded store", z_look, {"python": p_look}, None, "us", 1e6)


def bench_empty_lookup(folder: Path, repeats: int, lookups: int) -> None:
    missing = folder / "absent" / "tickets.json"
    reset_store(missing)
    empty: Dict[str, Ticket] = {}

    def python_lookup(protocolo: str, tenant_id: Optional[str] = None) -> Optional[Ticket]:
        if not empty:
            try:
                os.stat(missing)
            except FileNotFoundError:
                pass
        return empty.get(protocolo.upper())

    lookup, floor_fn = st._buscar_ticket, st._get_storage_path

    def run_ours() -> None:
        for _ in range(lookups):
            lookup("TKT-20250101-000001")

    def run_peer() -> None:
        for _ in range(lookups):
            python_lookup("TKT-20250101-000001")

    def run_floor() -> None:
        for _ in range(lookups):
            floor_fn()

    def run_loop() -> None:
        for _ in range(lookups):
            pass

    loop = statistics.median(per_call(run_loop, lookups, repeats))
    z = [t - loop for t in per_call(run_ours, lookups, repeats)]
    p = [t - loop for t in per_call(run_peer, lookups, repeats)]
    floor = [t - loop for t in per_call(run_floor, lookups, repeats)]
    row("lookup, empty store, no file", z, {"python": p}, None, "us", 1e6)
    row("call floor (_get_storage_path)", floor, {}, None, "us", 1e6)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--lookups", type=int, default=200000)
    parser.add_argument("--dir", type=Path, default=None)
    args = parser.parse_args()

    folder = args.dir or Path(tempfile.mkdtemp(prefix="bench-feedback-"))
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    print(f"python {sys.version.split()[0]}, orjson {orjson.__version__}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}; times: median (min) of {args.repeats} runs", flush=True)
    try:
        for size in args.sizes:
            bench_size(folder, size, args.repeats, args.lookups, rng)
        bench_empty_lookup(folder, args.repeats, args.lookups)
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
