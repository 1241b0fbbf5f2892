"""Time and memory of one ``save_embeddings_npz`` against the NumPy way of writing the same archive.

Run from the repository root after ``bash scripts/test.sh``::

    .venv/bin/python benchmarks/bench_embeddings_save.py --chunks 20000 --dim 1536

Builds the chunk records (vectors with ten decimals, as embedding APIs return
them), then saves them once with each side in a fresh child process, so each
side's peak is its own: ``zorvane`` (``save_embeddings_npz``) and ``numpy``
(``json.dumps`` of every record, ``np.array(texts, dtype=np.str_)``,
``np.savez_compressed``: what the function did before it streamed). Prints the
seconds and the peak resident memory beyond the records (the kernel's
high-water mark, reset once the records are built), and checks that both
archives hold the same bytes but for the members' time stamps. ``--side``
runs one side only. About 3.7 GB for the NumPy side at 20,000 x 1,536.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHILD = r"""
import json, random, sys, time
import numpy as np

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

side, chunks, dim, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(1)
records = [{"chunk": {"source": "doc%d.pdf" % i, "content": "trecho %d " % i * 40},
            "embedding": [round(rng.gauss(0.0, 0.05), 10) for _ in range(dim)]} for i in range(chunks)]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the high-water mark
base = status("VmRSS")
start = time.perf_counter()
if side == "zorvane":
    from zorvane.agents import knowledge as kn
    kn.save_embeddings_npz(records, path)
else:
    texts = [json.dumps(r, ensure_ascii=False) for r in records]
    np.savez_compressed(path, data=np.array(texts, dtype=np.str_))
print(json.dumps({"seconds": time.perf_counter() - start, "peak": status("VmHWM") - base}))
"""


def run(side: str, chunks: int, dim: int, path: Path) -> dict:
    here = Path(__file__).resolve().parent
    out = subprocess.run([sys.executable, "-c", CHILD, side, str(chunks), str(dim), str(path)], cwd=here,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def without_stamps(path: Path) -> bytes:
    # Each member's local header and central record carry the time of writing.
    data = bytearray(path.read_bytes())
    for signature, offset in ((b"PK\x03\x04", 10), (b"PK\x01\x02", 12)):
        at = data.find(signature)
        while at >= 0:
            data[at + offset:at + offset + 4] = b"\0" * 4
            at = data.find(signature, at + 4)
    return bytes(data)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=1536)
    parser.add_argument("--side", choices=["zorvane", "numpy"], default=None)
    args = parser.parse_args()
    sides = [args.side] if args.side else ["zorvane", "numpy"]
    with tempfile.TemporaryDirectory() as folder:
        paths = {side: Path(folder) / f"{side}.npz" for side in sides}
        for side in sides:
            figures = run(side, args.chunks, args.dim, paths[side])
            print(f"{side:8} {figures['seconds']:7.1f} s   peak beyond the records {figures['peak'] / 2**20:8.0f} MiB"
                  f"   archive {os.path.getsize(paths[side]) / 2**20:.0f} MiB")
        if len(sides) == 2:
            same = without_stamps(paths["zorvane"]) == without_stamps(paths["numpy"])
            print("archives identical but for time stamps:", same)


if __name__ == "__main__":
    main()
