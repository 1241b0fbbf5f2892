"""Time one knowledge retrieval against the plain NumPy/scikit-learn pipeline.

Run from the repository root, after building the extension modules
(``scripts/dev-build NAME`` or ``pip install .``)::

    PYTHONPATH=src .venv/bin/python benchmarks/bench_retrieval.py

Options: ``--sizes 2000 20000`` (chunks per corpus), ``--dim 1536``,
``--repeat 5`` (repeated calls timed per row), ``--dir PATH`` (where the
corpora are written; a temporary folder by default, removed afterwards).
The 20,000-chunk corpus is a file of a few hundred MB that expands to about
2 GB of UTF-32 text, so the whole run takes a few minutes and some 5 GB of
memory.

For every corpus size it builds an embeddings file with ``save_embeddings_npz``
(chunk records with 1,536-dimension vectors written with ten decimals, as
embedding APIs return them), then times in the same process:

- ``zorvane``: ``_find_relevant_chunks`` with a stub embedding client, on the
  first call (empty corpus cache: the file is read and parsed) and on repeated
  calls against the unchanged file;
- ``pipeline``: the straightforward Python pipeline of the same behaviour
  (``numpy.load``, ``json.loads`` per chunk, ``sklearn``'s
  ``cosine_similarity``, ``argsort``), first call and repeated calls.

It checks that both return the same chunks in the same order with the same
similarities (to 1e-12), and prints the times and the ratios.

Where OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are set in the environment they
slow NumPy down; to give the pipeline its best BLAS, unset both for that one
command: ``env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=src ...``.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

import numpy as np
from sklearn.metrics.pairwise import cosine_similarity

from zorvane.agents import knowledge

TOP_K = 5
MIN_SIMILARITY = 0.0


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


def pipeline(path: Path, question: List[float], top_k: int, min_similarity: float) -> List[Dict[str, Any]]:
    """The plain Python way: read and parse everything, score with scikit-learn."""
    with np.load(path, allow_pickle=False) as archive:
        texts = archive["data"]
    records = [json.loads(text) for text in texts]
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
        return _Response(self._vector)


class StubClient:
    """Answers every embedding request with the same vector, at once."""

    def __init__(self, vector: List[float]) -> None:
        self.embeddings = _Embeddings(vector)


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def same_results(ours: List[Dict[str, Any]], theirs: List[Dict[str, Any]]) -> bool:
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs):
        if {k: v for k, v in a.items() if k != "similarity"} != {k: v for k, v in b.items() if k != "similarity"}:
            return False
        if abs(a["similarity"] - b["similarity"]) > 1e-12:
            return False
    return True


def run(sizes: List[int], dim: int, repeat: int, folder: Path) -> int:
    loop = asyncio.new_event_loop()
    rows = []
    ok = True
    for size in sizes:
        path = folder / f"corpus-{size}.npz"
        print(f"building {size} chunks x {dim} dimensions ...", flush=True)
        build_seconds, question = timed(lambda: build_corpus(path, size, dim, seed=size))
        print(f"  written in {build_seconds:.1f} s, {path.stat().st_size / 2**20:.0f} MiB", flush=True)
        client = StubClient(question)

        def ours() -> List[Dict[str, Any]]:
            return loop.run_until_complete(
                knowledge._find_relevant_chunks(
                    "pergunta", TOP_K, client, embeddings_path=path, min_similarity=MIN_SIMILARITY
                )
            )

        def theirs() -> List[Dict[str, Any]]:
            return pipeline(path, question, TOP_K, MIN_SIMILARITY)

        knowledge._CORPUS_CACHE.clear()
        ours_first, ours_result = timed(ours)
        ours_again = [timed(ours)[0] for _ in range(repeat)]
        theirs_first, theirs_result = timed(theirs)
        theirs_again = [timed(theirs)[0] for _ in range(repeat)]
        agree = same_results(ours_result, theirs_result)
        ok = ok and agree
        rows.append((size, "first call", theirs_first, ours_first, agree))
        rows.append((size, f"repeated (median of {repeat})", statistics.median(theirs_again),
                     statistics.median(ours_again), agree))
        knowledge._CORPUS_CACHE.clear()
        path.unlink()

    print()
    print(f"{'chunks':>7}  {'call':<24} {'pipeline':>10} {'zorvane':>10} {'ratio':>8}  same result")
    for size, call, theirs_s, ours_s, agree in rows:
        print(f"{size:>7}  {call:<24} {theirs_s * 1000:>8.1f}ms {ours_s * 1000:>8.1f}ms "
              f"{theirs_s / ours_s:>7.1f}x  {'yes' if agree else 'NO'}")
    loop.close()
    return 0 if ok else 1


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 20000])
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", type=Path, default=None)
    args = parser.parse_args(argv)
    logging.getLogger("zorvane").setLevel(logging.WARNING)
    if args.dir is not None:
        args.dir.mkdir(parents=True, exist_ok=True)
        return run(args.sizes, args.dim, args.repeat, args.dir)
    folder = Path(tempfile.mkdtemp(prefix="zorvane-bench-"))
    try:
        return run(args.sizes, args.dim, args.repeat, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
