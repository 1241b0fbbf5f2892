"""Time ParallelNetwork.run against the straightforward asyncio code of the same run.

Run from the repository root, after ``bash scripts/test.sh`` (it times the
package installed in ``.venv``; the scripted server comes from ``tests/``)::

    .venv/bin/python benchmarks/bench_parallel.py

Options: ``--delays 0,0.1`` (seconds each fan-out reply takes, one pass per
delay), ``--repeat 15`` (runs timed per row and side).

Rows: 8 fan-out agents with cap 8 and with cap 2, and 64 agents with cap 16.
The two sides run alternately, so machine load falls on both alike; each row
prints both sides' median and minimum and their ratio. At zero delay the
ratio is the whole story: nothing but the work of the run is timed. With a
delay, each side is also shown as a multiple of the ideal (one delay per
wave, ceil(agents / cap) x delay), the bound no scheduling can beat.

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


# Built once, as a developer would hoist it: the SDK's schema wrapper costs
# more than the rest of an invocation.
PLAIN_OUTPUT_TYPE = AgentOutputSchema(AgentSignal, strict_json_schema=False)


async def plain_run(agents: Dict[str, Any], fanout: List[str], cap: int, timeout: float,
                    runner: Callable[[Any, list], Any]) -> str:
    sem = asyncio.Semaphore(cap)
    output_type = PLAIN_OUTPUT_TYPE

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


async def time_pair(runs: Dict[str, Callable[[], Any]], repeat: int) -> Dict[str, List[float]]:
    """Times the sides alternately, after one warm-up run each (imports, connections, caches)."""
    for run in runs.values():
        await run()
    times: Dict[str, List[float]] = {who: [] for who in runs}
    for _ in range(repeat):
        for who, run in runs.items():
            began = time.perf_counter()
            await run()
            times[who].append(time.perf_counter() - began)
    return times


def report(mode: str, n: int, cap: int, delay: float, times: Dict[str, List[float]]) -> None:
    ideal = math.ceil(n / cap) * delay
    sides = []
    for who, spent in times.items():
        median, least = statistics.median(spent), min(spent)
        bound = f" = {median / ideal:5.3f} x ideal" if ideal else ""
        sides.append(f"{who} median {median * 1000:7.2f} ms min {least * 1000:7.2f} ms{bound}")
    z, p = times["zorvane"], times["plain"]
    ratio = f"ratio median {statistics.median(z) / statistics.median(p):5.3f} min {min(z) / min(p):5.3f}"
    ideal_text = f" (ideal {ideal * 1000:.0f} ms)" if ideal else ""
    print(f"{mode:4} delay {delay:g} s {n:3} agents cap {cap:2}{ideal_text}: {'; '.join(sides)}; {ratio}")


async def bench_seam(delay: float, repeat: int) -> None:
    seam = seam_runner(delay)
    original, invoke._runner_run = invoke._runner_run, seam
    try:
        for n, cap in ROWS:
            names = [f"s{i}" for i in range(n)]
            network = build(names, lambda name: Agent(name=name, instructions=name), cap)
            runs = {"zorvane": lambda: network.run(MESSAGES),
                    "plain": lambda: plain_run(network.agents, names, cap, 30.0, seam)}
            report("seam", n, cap, delay, await time_pair(runs, repeat))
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
                runs = {"zorvane": lambda: network.run(MESSAGES),
                        "plain": lambda: plain_run(network.agents, names, cap, 30.0, sdk_runner)}
                report("sdk", n, cap, delay, await time_pair(runs, repeat))


async def bench(delays: List[float], repeat: int) -> None:
    for delay in delays:
        await bench_seam(delay, repeat)
    for delay in delays:
        await bench_sdk(delay, repeat)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delays", default="0,0.1", help="comma-separated reply delays in seconds")
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    # The schema record lives in the package itself; admit it, and keep the
    # SDK's trace export, the tracing client and the cost lines out of the timing.
    os.environ["ZORVANE_OUTPUT_SCHEMA_PREFIX"] = "zorvane.multiagent.signal."
    set_tracing_disabled(True)
    invoke._brindle_trace = None
    logging.getLogger("zorvane.multiagent.parallel").setLevel(logging.WARNING)
    asyncio.run(bench([float(d) for d in args.delays.split(",")], args.repeat))


if __name__ == "__main__":
    main()
