"""Time a memory turn against a bare ``Runner.run`` of the same agent.

Run from the repository root, after ``bash scripts/test.sh`` (it times the
package installed in ``.venv``; the scripted server comes from ``tests/``)::

    .venv/bin/python benchmarks/bench_memory_runner.py

Options: ``--turns 300`` (timed turns per side), ``--warmup 30``,
``--memories 20`` (memories the store returns per search).

Both sides run the same agent through the real agents SDK against the test
suite's scripted OpenAI-compatible server on 127.0.0.1, on the same client:

- ``bare``: ``Runner.run(agent, messages, max_turns=16, run_config=...)``;
- ``runner``: ``run_with_memory`` on a network with a loader, a session key
  factory, the routing hint and an in-memory store whose search returns
  the given number of memories (and whose save keeps the turn).

Turns alternate between the two sides so that drift of the machine or the
server touches both alike. It prints the mean and median time per turn of
each side, the runner's own cost per turn (the difference of the means) and
the ratio of the means. The difference includes what the SDK, the client and
the server spend on the longer input (the injected memories and the routing
hint), so it also prints the time of the runner's own code alone: the same
turns with the SDK's ``Runner.run`` replaced by a coroutine that returns a
ready result.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Dict, List

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from agents import Agent, OpenAIProvider, RunConfig, Runner  # noqa: E402
from openai import AsyncOpenAI  # noqa: E402

from support.llm_server import LLMServer  # noqa: E402
from zorvane.memory.runner import run_with_memory  # noqa: E402
from zorvane.models import UserContext  # noqa: E402
from zorvane.network import AgentNetwork  # noqa: E402
from zorvane.utils.hoplimit import get_default_hoplimit  # noqa: E402


class InMemoryStore:
    """Answers every search with the same memories; keeps every saved turn."""

    def __init__(self, memories: int):
        self.text = "\n".join(
            f"- Em 2024-03-{i + 1:02d} o cliente falou do pedido {1000 + i} e preferiu contato por e-mail."
            for i in range(memories)
        )
        self.saved: List[List[Dict[str, Any]]] = []

    async def search_async(self, query: str, **kw: Any) -> str:
        return self.text

    async def save_conversation_async(self, messages: List[Dict[str, Any]], **kw: Any) -> None:
        self.saved.append(messages)

    async def on_session_end(self, **kw: Any) -> None:
        return None


def memory_network(memories: int) -> AgentNetwork:
    """A network with a loader, a session key factory, the routing hint and a store."""
    return AgentNetwork(
        profiles=lambda messages: UserContext(user_id="u-1"),
        session_id_factory=lambda net, messages: "conv-1",
        sticky_agent_hint=True,
        memory_backend=InMemoryStore(memories),
        memory_context_block_tag="long_term_memory",
    )


async def measure(turns: int, warmup: int, memories: int) -> Dict[str, List[float]]:
    server = LLMServer().start()
    try:
        async with AsyncOpenAI(base_url=server.base_url, api_key="bench", max_retries=0) as client:
            run_config = RunConfig(model_provider=OpenAIProvider(openai_client=client, use_responses=False),
                                   tracing_disabled=True)
            agent = Agent(name="Atendente", instructions="Ajude o cliente.")
            network = memory_network(memories)
            messages = [{"role": "user", "content": "Meu pedido 1004 ainda não chegou, pode verificar?"}]
            max_turns = get_default_hoplimit()

            async def bare() -> None:
                await Runner.run(agent, messages, max_turns=max_turns, run_config=run_config)

            async def with_memory() -> None:
                await run_with_memory(network, agent, messages, run_config=run_config)

            times: Dict[str, List[float]] = {"bare": [], "runner": []}
            for i in range(warmup + turns):
                for name, turn in (("bare", bare), ("runner", with_memory)) if i % 2 else (
                        ("runner", with_memory), ("bare", bare)):
                    start = time.perf_counter()
                    await turn()
                    elapsed = time.perf_counter() - start
                    if i >= warmup:
                        times[name].append(elapsed)
            return times
    finally:
        server.stop()


async def own_code_only(turns: int, memories: int) -> float:
    """Microseconds per turn of run_with_memory with the SDK run replaced."""
    import agents

    result = type("Result", (), {"final_output": "ok", "last_agent": None, "new_items": []})()

    async def ready(*args: Any, **kwargs: Any) -> Any:
        return result

    network = memory_network(memories)
    agent = Agent(name="Atendente", instructions="Ajude o cliente.")
    messages = [{"role": "user", "content": "Meu pedido 1004 ainda não chegou, pode verificar?"}]
    real_run = agents.Runner.run
    agents.Runner.run = staticmethod(ready)
    try:
        for _ in range(100):
            await run_with_memory(network, agent, messages)
        start = time.perf_counter()
        for _ in range(turns):
            await run_with_memory(network, agent, messages)
        return (time.perf_counter() - start) / turns * 1e6
    finally:
        agents.Runner.run = real_run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=30)
    parser.add_argument("--memories", type=int, default=20)
    args = parser.parse_args()

    times = asyncio.run(measure(args.turns, args.warmup, args.memories))
    means = {name: statistics.fmean(values) for name, values in times.items()}
    print(f"{args.turns} turns per side, {args.memories} memories per search, loopback LLM server")
    for name in ("bare", "runner"):
        print(f"  {name:<7} mean {means[name] * 1e3:7.3f} ms   median {statistics.median(times[name]) * 1e3:7.3f} ms")
    print(f"  runner's own cost per turn: {(means['runner'] - means['bare']) * 1e3:.3f} ms")
    print(f"  ratio runner / bare: {means['runner'] / means['bare']:.3f}x")
    own = asyncio.run(own_code_only(args.turns * 10, args.memories))
    print(f"  the runner's own code alone (SDK run replaced): {own:.1f} us per turn, "
          f"{own / (means['bare'] * 1e6) * 100:.1f}% of a bare turn")


if __name__ == "__main__":
    main()
