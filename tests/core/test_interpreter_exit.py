"""The interpreter exits cleanly while daemon threads are inside native calls that let other threads run."""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from zorvane.agents import knowledge as kn

RUNS = 30

# Each program starts daemon threads that loop over a native call and lets
# the main thread end while they run: at exit a thread retaking the GIL is
# ended by the interpreter, often in the middle of the call.
SAVING = """
import pathlib, sys, threading, time
from datetime import datetime
from zorvane.agents.feedback import storage as st
st._storage_path = pathlib.Path(sys.argv[1]) / "t.json"
T0 = datetime(2025, 1, 1)
for i in range(100):
    st._tickets_storage["T%d" % i] = st.Ticket("T%d" % i, "duvida", "d", "a@b", data_criacao=T0, data_atualizacao=T0)
threading.Thread(target=lambda: [st._save_tickets_to_file() for _ in range(10**6)], daemon=True).start()
time.sleep(0.3)
"""

RETRIEVING = """
import asyncio, json, sys, threading, time
from zorvane.agents import knowledge as kn
query = json.loads(sys.argv[3])
class Client:
    class embeddings:
        async def create(**kw):
            class R: data = [type("E", (), {"embedding": query})]
            return R
def retrieve():
    while True:
        asyncio.run(kn._find_relevant_chunks("q", 5, Client(), embeddings_path=sys.argv[2]), debug=False)
for _ in range(3):
    threading.Thread(target=retrieve, daemon=True).start()
time.sleep(0.3)
"""

VETTING = """
import threading, time
from zorvane.guardrails import vetting
text = "contato: ana@example.com, cartão 4111 1111 1111 1111. " * 400
def scan():
    while True:
        vetting._detect(text)
for _ in range(3):
    threading.Thread(target=scan, daemon=True).start()
time.sleep(0.3)
"""


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    rng = np.random.default_rng(3)
    path = tmp_path_factory.mktemp("exit") / "corpus.npz"
    records = [{"chunk": {"source": f"{i}.pdf", "text": "t"}, "embedding": v.tolist()}
               for i, v in enumerate(rng.normal(size=(1500, 389)))]
    kn.save_embeddings_npz(records, path)
    return str(path), rng.normal(size=389).tolist()


def run_fresh(program, *args):
    out = subprocess.run([sys.executable, "-X", "dev", "-c", program, *args], capture_output=True, text=True,
                         timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return out.returncode, out.stderr


@pytest.mark.parametrize("program", [SAVING, RETRIEVING, VETTING], ids=["ticket-save", "retrieval", "vetting"])
def test_daemon_threads_in_native_calls_let_the_interpreter_exit(program, corpus, tmp_path):
    path, query = corpus

    def run(i):
        folder = tmp_path / str(i)  # each run saves into a folder of its own
        folder.mkdir()
        return run_fresh(program, str(folder), path, json.dumps(query))

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, range(RUNS)))
    # Plain Python prints nothing for daemon threads ended at exit.
    assert [r for r in results if r != (0, "")] == []
