"""Time one knowledge retrieval against a cached NumPy matrix, the re-reading pipeline and the bounds.

Run from the repository root after ``bash scripts/test.sh`` (which installs
the package and NumPy, scikit-learn and threadpoolctl into ``.venv``; the
``bench`` extra names the same peers)::

    .venv/bin/python benchmarks/bench_retrieval.py

The installed package is timed: the script's folder, not the source tree, is
on the path, so in-tree development builds do not shadow it.

Options: ``--sizes 2000 20000`` (chunks per corpus), ``--dim 1536``,
``--repeat 200`` (repeated calls timed per side), ``--first 3`` (first calls
timed per side), ``--pipeline`` (also time the re-reading NumPy/scikit-learn
pipeline once per corpus: tens of seconds and a few GB at 20,000 chunks),
``--dir PATH`` (where the corpora are written and kept, to be reused by the
next run; a temporary folder by default, removed afterwards). The whole run
takes about three minutes (mostly writing the corpora) and about 3 GB of
memory (5 GB with ``--pipeline``).

For every corpus size it writes an embeddings file with ``save_embeddings_npz``
(chunk records with 1,536-dimension vectors written with ten decimals, as
embedding APIs return them), then, in the same process:

- repeated call: ``_find_relevant_chunks`` (stub embedding client; the file is
  checked and its cached corpus scored) against ``cached numpy``, what a user
  would write with the same records kept in memory: the same stub request,
  one BLAS matrix-vector product over the float64 matrix of pre-normalised
  rows, ``argpartition`` for the top 5, then copies of the records with their
  similarity. BLAS gets as many threads as zorvane's workers. The bound is the
  bare float64 matrix-vector product (``matrix @ question``, same threads).
  The sides take turns in blocks of calls (a pause before each block lets the
  other side's threads go idle, then untimed calls bring its own up to
  speed); median and minimum of each. Both are awaited
  from a plain Python coroutine, with no event loop around them.
- first call (empty corpus cache, the file read and parsed) against its
  bound: zipfile's streaming inflate of the archive's array with its CRC check
  (what any reader of the file must do).

It checks that both sides return the same chunks in the same order and that
every returned similarity is within 1e-12 of scikit-learn's
``cosine_similarity``, and prints each side, the ratio and the bound.
"""

from __future__ import annotations

import argparse
import gc
import json
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import numpy as np
from sklearn.metrics.pairwise import cosine_similarity
from threadpoolctl import threadpool_limits

from zorvane.agents import knowledge

TOP_K = 5
MIN_SIMILARITY = 0.0
SCORE_TOLERANCE = 1e-12
# Repeated calls run in blocks, the sides taking turns. OpenBLAS's threads
# keep spinning for about a tenth of a second after a product (which is what
# makes the next one quick); a pause before each block lets the other side's
# threads go idle, so that neither side is timed while the other's threads
# still hold cores. Each block then starts with untimed calls: on a busy
# machine OpenBLAS needs a few dozen products to get its threads back up to
# speed after they slept (4-8 ms each until then), and each side is timed in
# its steady state.
ROUNDS = 10
QUIET_SECONDS = 0.3
WARM_CALLS = 50


def worker_threads() -> int:
    """The threads zorvane's native retrieval uses on this machine (its own rule)."""
    return max(1, min(os.cpu_count() or 1, 8))


def build_corpus(path: Path, size: int, dim: int, seed: int) -> List[float]:
    """Write an embeddings file of *size* chunks; return a question vector."""
    rng = np.random.default_rng(seed)
    records: List[Dict[str, Any]] = []
    batch = 1000
    for start in range(0, size, batch):
        vectors = rng.normal(size=(min(batch, size - start), dim))
        vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
        for offset, vector in enumerate(np.round(vectors, 10)):
            i = start + offset
            records.append(
                {
                    "chunk": {
                        "source": f"manual-{i % 97:02d}.pdf",
                        "content": f"Trecho {i} do manual: como configurar, pagar e acompanhar o pedido.",
                        "page": i % 300,
                    },
                    "embedding": vector.tolist(),
                }
            )
    knowledge.save_embeddings_npz(records, path)
    question = rng.normal(size=dim)
    return np.round(question / np.linalg.norm(question), 10).tolist()


def read_records(path: Path) -> List[Dict[str, Any]]:
    with np.load(path, allow_pickle=False) as archive:
        texts = archive["data"]
    return [json.loads(text) for text in texts]


def pipeline(path: Path, question: List[float], top_k: int, min_similarity: float) -> List[Dict[str, Any]]:
    """The plain Python way: read and parse everything, score with scikit-learn."""
    records = read_records(path)
    valid = [r for r in records if r.get("embedding")]
    scores = cosine_similarity(np.array(question).reshape(1, -1), np.array([r["embedding"] for r in valid]))[0]
    indices = np.where(scores >= min_similarity)[0]
    filtered = scores[indices]
    top = np.argsort(filtered)[::-1][:top_k]
    out = []
    for i in top:
        chunk = dict(valid[indices[i]])
        chunk["similarity"] = float(filtered[i])
        out.append(chunk)
    return out


class CachedNumpy:
    """The corpus kept in memory as a user would: records, and a float64 matrix of unit rows."""

    def __init__(self, records: List[Dict[str, Any]]) -> None:
        self.records = [r for r in records if r.get("embedding")]
        matrix = np.array([r["embedding"] for r in self.records], dtype=np.float64)
        norms = np.linalg.norm(matrix, axis=1, keepdims=True)
        norms[norms < 10 * np.finfo(np.float64).eps] = 1.0  # scikit-learn's rule for tiny rows
        self.matrix = np.ascontiguousarray(matrix / norms)

    async def find(self, client: "StubClient", query: str, top_k: int, min_similarity: float):
        response = await client.embeddings.create(model="embedding", input=query)
        question = np.asarray(response.data[0].embedding, dtype=np.float64)
        length = np.linalg.norm(question)
        scores = self.matrix @ (question / (length if length >= 10 * np.finfo(np.float64).eps else 1.0))
        candidates = np.flatnonzero(scores >= min_similarity)
        kept = scores[candidates]
        if len(kept) > top_k:
            best = np.argpartition(kept, len(kept) - top_k)[len(kept) - top_k:]
        else:
            best = np.arange(len(kept))
        best = best[np.argsort(kept[best])[::-1]]
        return [{**self.records[candidates[i]], "similarity": float(kept[i])} for i in best]


class _Embedding:
    def __init__(self, vector: List[float]) -> None:
        self.embedding = vector


class _Response:
    def __init__(self, vector: List[float]) -> None:
        self.data = [_Embedding(vector)]


class _Embeddings:
    def __init__(self, vector: List[float]) -> None:
        self._vector = vector

    async def create(self, *, model: str, input: str) -> _Response:  # noqa: A002 - the client's keyword
        return _Response(list(self._vector))


class StubClient:
    """Answers every embedding request with the same vector, at once."""

    def __init__(self, vector: List[float]) -> None:
        self.embeddings = _Embeddings(vector)


async def _awaiting(awaitable: Any) -> Any:
    return await awaitable


def drive(coroutine: Any) -> Any:
    """Runs a coroutine that never suspends (the stub answers at once) without an event loop's overhead.

    Both sides are awaited from a plain Python coroutine, as an event loop's task would await them.
    """
    runner = _awaiting(coroutine)
    try:
        runner.send(None)
    except StopIteration as done:
        return done.value
    runner.close()
    raise RuntimeError("the coroutine suspended")


def timed(fn: Callable[[], Any]) -> Tuple[float, Any]:
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def inflate(path: Path) -> None:
    """zipfile's streaming inflate of the array member, CRC checked at its end."""
    with zipfile.ZipFile(path) as archive, archive.open(archive.namelist()[0]) as member:
        while member.read(1 << 20):
            pass


def content_index(chunk: Dict[str, Any]) -> int:
    return int(chunk["chunk"]["content"].split()[1])


def check(ours: List[Dict[str, Any]], theirs: List[Dict[str, Any]], reference: np.ndarray) -> str:
    """'yes', or what differs: the chunks, their order, or a score beyond the tolerance."""
    if [content_index(c) for c in ours] != [content_index(c) for c in theirs]:
        return "NO (chunks or order differ)"
    if any({k: v for k, v in a.items() if k != "similarity"} != {k: v for k, v in b.items() if k != "similarity"}
           for a, b in zip(ours, theirs)):
        return "NO (records differ)"
    worst = max((abs(c["similarity"] - reference[content_index(c)]) for side in (ours, theirs) for c in side),
                default=0.0)
    return "yes" if worst <= SCORE_TOLERANCE else f"NO (score off by {worst:.1e})"


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:9.3f}"


def run(sizes: List[int], dim: int, repeat: int, first: int, with_pipeline: bool, folder: Path,
        keep: bool = False) -> int:
    threads = worker_threads()
    print(f"zorvane workers and BLAS threads: {threads}; repeated calls per side: {repeat}", flush=True)
    rows: List[Tuple[str, ...]] = []
    ok = True
    for size in sizes:
        path = folder / f"corpus-{size}x{dim}.npz"
        question_path = path.with_suffix(".question.json")
        if keep and path.exists() and question_path.exists():
            question = json.loads(question_path.read_text())
            print(f"reusing {path}", flush=True)
        else:
            print(f"building {size} chunks x {dim} dimensions ...", flush=True)
            build_seconds, question = timed(lambda: build_corpus(path, size, dim, seed=size))
            question_path.write_text(json.dumps(question))
            print(f"  written in {build_seconds:.1f} s, {path.stat().st_size / 2**20:.0f} MiB", flush=True)
        client = StubClient(question)

        def ours() -> List[Dict[str, Any]]:
            return drive(knowledge._find_relevant_chunks("pergunta", TOP_K, client, embeddings_path=path,
                                                         min_similarity=MIN_SIMILARITY))

        # First call: the file read and parsed, against inflating it.
        ours_first, bound_first = [], []
        for _ in range(first):
            knowledge._CORPUS_CACHE.clear()
            gc.collect()
            ours_first.append(timed(ours)[0])
            bound_first.append(timed(lambda: inflate(path))[0])

        cached = CachedNumpy(read_records(path))
        reference = cosine_similarity(np.array(question).reshape(1, -1), np.array(
            [r["embedding"] for r in cached.records]))[0]
        q = np.asarray(question, dtype=np.float64)

        def theirs() -> List[Dict[str, Any]]:
            return drive(cached.find(client, "pergunta", TOP_K, MIN_SIMILARITY))

        def bound() -> Any:
            return cached.matrix @ q

        with threadpool_limits(limits=threads, user_api="blas"):
            agree = check(ours(), theirs(), reference)
            ok = ok and agree == "yes"
            for fn in (ours, theirs, bound):  # warm caches, threads and BLAS
                for _ in range(10):
                    fn()
            ours_again, theirs_again, bound_again = [], [], []
            for _ in range(ROUNDS):
                for fn, times in ((theirs, theirs_again), (bound, bound_again), (ours, ours_again)):
                    time.sleep(QUIET_SECONDS)
                    for _ in range(WARM_CALLS):
                        fn()
                    times.extend(timed(fn)[0] for _ in range(max(1, repeat // ROUNDS)))
            agree_after = check(ours(), theirs(), reference)
            ok = ok and agree_after == "yes"

        for stat, pick in (("median", statistics.median), ("min", min)):
            o, t, b = pick(ours_again), pick(theirs_again), pick(bound_again)
            rows.append((f"{size}", f"repeated, {stat}", "cached numpy", milliseconds(t), milliseconds(o),
                         f"{o / t:6.2f}x", milliseconds(b), f"{o / b:6.2f}x", agree))
        for stat, pick in (("median", statistics.median), ("min", min)):
            o, b = pick(ours_first), pick(bound_first)
            rows.append((f"{size}", f"first call, {stat}", "-", "", milliseconds(o), "", milliseconds(b),
                         f"{o / b:6.2f}x", ""))
        if with_pipeline:
            del cached
            gc.collect()
            seconds, result = timed(lambda: pipeline(path, question, TOP_K, MIN_SIMILARITY))
            agree_pipeline = check(ours(), result, reference)
            ok = ok and agree_pipeline == "yes"
            again = statistics.median(timed(ours)[0] for _ in range(20))
            rows.append((f"{size}", "any call", "re-reading pipeline", milliseconds(seconds), milliseconds(again),
                         f"{again / seconds:6.4f}x", "", "", agree_pipeline))
            del result
        knowledge._CORPUS_CACHE.clear()
        gc.collect()
        if not keep:
            path.unlink()
            question_path.unlink()

    print()
    header = ("chunks", "call", "peer", "peer ms", "zorvane ms", "vs peer", "bound ms", "vs bound", "same result")
    widths = [7, 18, 20, 10, 10, 8, 10, 8, 11]
    print("  ".join(h.rjust(w) if i not in (1, 2) else h.ljust(w) for i, (h, w) in enumerate(zip(header, widths))))
    for row in rows:
        print("  ".join(c.rjust(w) if i not in (1, 2) else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))
    print()
    print("bounds: repeated call = float64 matrix-vector product (BLAS, same threads);"
          " first call = zipfile streaming inflate + CRC of the array")
    return 0 if ok else 1


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 20000])
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--first", type=int, default=3)
    parser.add_argument("--pipeline", action="store_true")
    parser.add_argument("--dir", type=Path, default=None)
    args = parser.parse_args(argv)
    logging.getLogger("zorvane").setLevel(logging.WARNING)
    if args.dir is not None:
        args.dir.mkdir(parents=True, exist_ok=True)
        return run(args.sizes, args.dim, args.repeat, args.first, args.pipeline, args.dir, keep=True)
    folder = Path(tempfile.mkdtemp(prefix="zorvane-bench-"))
    try:
        return run(args.sizes, args.dim, args.repeat, args.first, args.pipeline, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
