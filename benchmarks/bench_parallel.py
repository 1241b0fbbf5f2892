"""Time ParallelNetwork.run against the straightforward asyncio code of the same run.

Run from the repository root, after building the extension modules
(``scripts/dev-build NAME`` or ``pip install .``)::

    PYTHONPATH=src:tests .venv/bin/python benchmarks/bench_parallel.py

Options: ``--delay 0.1`` (seconds each fan-out reply takes), ``--repeat 5``
(runs timed per row; the median is shown).

Rows: 8 fan-out agents with cap 8 and with cap 2, and 64 agents with cap 16.
Each run is shown as a multiple of the ideal, one delay per wave
(ceil(agents / cap) x delay), and with the overhead per invocation: the run
time minus the scripted delays (one per wave), over the invocations (the
fan-out agents and the coordinator, whose reply is not delayed).

Two modes, each against a plain-Python baseline doing the same work
(semaphore, per-agent wait_for, gather, JSON payload, schema validation, the
coordinator call):

- ``sdk``: real agents-SDK agents talking HTTP to the scripted loopback server
  of the test suite, whose replies are delayed; the overhead includes the SDK
  and HTTP;
- ``seam``: the SDK seam replaced by a sleep that returns the JSON verdict, so
  the overhead is the orchestration's own.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import math
import os
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable, Dict, List

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from agents import Agent, AgentOutputSchema, OpenAIChatCompletionsModel, Runner, set_tracing_disabled  # noqa: E402
from openai import AsyncOpenAI  # noqa: E402

from support.llm_server import LLMServer, delayed  # noqa: E402
from zorvane.multiagent import invoke  # noqa: E402
from zorvane.multiagent.metadata import AgentMetadata  # noqa: E402
from zorvane.multiagent.parallel import ParallelNetwork  # noqa: E402
from zorvane.multiagent.signal import AgentSignal  # noqa: E402

SCHEMA_PATH = "zorvane.multiagent.signal.AgentSignal"
ROWS = [(8, 8), (8, 2), (64, 16)]
MESSAGES = [{"role": "user", "content": "Posso aprovar o pedido 42?"}]
COORDINATOR = "judge"


def verdict_json(name: str) -> str:
    return json.dumps({"agent_name": name, "verdict": "approve", "confidence": 90, "reasoning": "ok"})


# -- the straightforward way ------------------------------------------------------------


async def plain_run(agents: Dict[str, Any], fanout: List[str], cap: int, timeout: float,
                    runner: Callable[[Any, list], Any]) -> str:
    sem = asyncio.Semaphore(cap)
    output_type = AgentOutputSchema(AgentSignal, strict_json_schema=False)

    async def one(name: str) -> AgentSignal:
        async with sem:
            agent = agents[name].clone(output_type=output_type)
            messages = [{"role": "user", "content": json.dumps({"messages": MESSAGES})}]
            result = await asyncio.wait_for(runner(agent, messages), timeout)
            out = result.final_output
            return out if isinstance(out, AgentSignal) else AgentSignal.model_validate_json(out)

    outcomes = await asyncio.gather(*(one(n) for n in fanout), return_exceptions=True)
    failures = {n: o for n, o in zip(fanout, outcomes) if isinstance(o, BaseException)}
    if failures:
        raise RuntimeError(f"fan-out failed: {failures}")
    signals = {n: o.model_dump() for n, o in zip(fanout, outcomes)}
    payload = {"signals": signals, "messages": MESSAGES}
    result = await runner(agents[COORDINATOR], [{"role": "user", "content": json.dumps(payload)}])
    return str(result.final_output)


# -- the two modes ------------------------------------------------------------------------


def seam_runner(delay: float) -> Callable[[Any, list], Any]:
    async def run(agent: Any, messages: list, hoplimit: Any = None) -> Any:
        if agent.name == COORDINATOR:
            return SimpleNamespace(final_output="merged")
        await asyncio.sleep(delay)
        return SimpleNamespace(final_output=verdict_json(agent.name))

    return run


async def sdk_runner(agent: Any, messages: list) -> Any:
    return await Runner.run(agent, messages)


def server_reply(delay: float) -> Callable[[Dict[str, Any]], Any]:
    def reply(body: Dict[str, Any]) -> Any:
        name = body["messages"][0]["content"]
        return "merged" if name == COORDINATOR else delayed(verdict_json(name), delay)

    return reply


def build(names: List[str], make_agent: Callable[[str], Any], cap: int) -> ParallelNetwork:
    agents = {name: make_agent(name) for name in [*names, COORDINATOR]}
    metadata = {name: AgentMetadata(output_schema=SCHEMA_PATH) for name in names}
    return ParallelNetwork(agents, names, COORDINATOR, metadata, max_concurrency=cap, timeout_s=30.0)


async def time_runs(run: Callable[[], Any], repeat: int) -> float:
    await run()  # warm-up: imports, connections, schema caches
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        await run()
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def report(mode: str, who: str, n: int, cap: int, delay: float, seconds: float) -> None:
    ideal = math.ceil(n / cap) * delay
    per_invocation_ms = (seconds - ideal) / (n + 1) * 1000
    print(f"{mode:5} {who:8} {n:3} agents cap {cap:2}: {seconds * 1000:7.1f} ms = {seconds / ideal:5.3f} x ideal "
          f"({ideal * 1000:.0f} ms); overhead {per_invocation_ms:6.3f} ms per invocation")


async def bench_seam(delay: float, repeat: int) -> None:
    seam = seam_runner(delay)
    original, invoke._runner_run = invoke._runner_run, seam
    try:
        for n, cap in ROWS:
            names = [f"s{i}" for i in range(n)]
            network = build(names, lambda name: Agent(name=name, instructions=name), cap)
            report("seam", "zorvane", n, cap, delay, await time_runs(lambda: network.run(MESSAGES), repeat))
            report("seam", "plain", n, cap, delay,
                   await time_runs(lambda: plain_run(network.agents, names, cap, 30.0, seam), repeat))
    finally:
        invoke._runner_run = original


async def bench_sdk(delay: float, repeat: int) -> None:
    with LLMServer() as server:
        server.script_chat(*[server_reply(delay)] * 100_000)
        async with AsyncOpenAI(base_url=server.base_url, api_key="bench", max_retries=0) as client:
            model = OpenAIChatCompletionsModel(model="m-bench", openai_client=client)
            for n, cap in ROWS:
                names = [f"s{i}" for i in range(n)]
                network = build(names, lambda name: Agent(name=name, instructions=name, model=model), cap)
                report("sdk", "zorvane", n, cap, delay, await time_runs(lambda: network.run(MESSAGES), repeat))
                report("sdk", "plain", n, cap, delay,
                       await time_runs(lambda: plain_run(network.agents, names, cap, 30.0, sdk_runner), repeat))


async def bench(delay: float, repeat: int) -> None:
    await bench_seam(delay, repeat)
    await bench_sdk(delay, repeat)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay", type=float, default=0.1)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    # The schema record lives in the package itself; admit it, and keep the
    # SDK's trace export, the tracing client and the cost lines out of the timing.
    os.environ["ZORVANE_OUTPUT_SCHEMA_PREFIX"] = "zorvane.multiagent.signal."
    set_tracing_disabled(True)
    invoke._brindle_trace = None
    logging.getLogger("zorvane.multiagent.parallel").setLevel(logging.WARNING)
    asyncio.run(bench(args.delay, args.repeat))


if __name__ == "__main__":
    main()
