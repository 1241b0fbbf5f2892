"""The parallel network: configuration, its errors, the fan-out run and the coordinator.

The run tests replace the module's ``invoke_agent`` with a scripted one, so
timings and outcomes are exact; the last group runs real SDK agents against
the loopback LLM server, with delayed replies.
"""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import inspect
import json
import logging
import sys
import time
import weakref
from collections import OrderedDict
from pathlib import Path
from types import SimpleNamespace

import pydantic
import pytest
from agents import Agent, OpenAIChatCompletionsModel
from openai import AsyncOpenAI

from zorvane.config import settings
from zorvane.multiagent import invoke, parallel
from zorvane.multiagent.invoke import AgentOutputSchemaError
from zorvane.multiagent.metadata import AgentMetadata
from zorvane.multiagent.parallel import (
    CoordinatorError,
    ParallelFanoutError,
    ParallelNetwork,
    ParallelNetworkConfigError,
)
from zorvane.multiagent.signal import AgentSignal
from zorvane.multiagent.state import MultiAgentState

from support.llm_server import delayed

SUPPORT_DIR = Path(__file__).resolve().parents[1] / "support"
LOGGER = "zorvane.multiagent.parallel"
SCHEMA = "client_resources.signals.RiskSignal"
MESSAGES = [{"role": "user", "content": "Posso aprovar o pedido 42?"}]


def agents_named(*names):
    return {name: SimpleNamespace(name=name) for name in names}


def schemas_for(*names):
    return {name: AgentMetadata(output_schema=SCHEMA) for name in names}


def make_network(fanout=("risk", "tax"), coordinator="judge", **options):
    names = list(dict.fromkeys([*fanout, coordinator]))
    return ParallelNetwork(agents_named(*names), list(fanout), coordinator, schemas_for(*fanout), **options)


def signal(name, verdict="approve"):
    return AgentSignal(agent_name=name, verdict=verdict, confidence=70, reasoning=f"{name} says {verdict}")


def cost_lines(caplog):
    return [
        {k: getattr(r, k) for k in ("fanout_count", "success_count", "failure_count", "duration_ms")}
        for r in caplog.records if r.name == LOGGER and r.getMessage() == "multiagent.parallel.cost"
    ]


def warning_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


@pytest.fixture(autouse=True)
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)


@pytest.fixture
def registered(monkeypatch):
    calls = []
    monkeypatch.setattr(settings, "_register_network_built", lambda *a, **kw: calls.append((a, kw)))
    return calls


# -- the record -------------------------------------------------------------------------------


def test_network_is_a_validated_dataclass(registered):
    network = make_network()
    assert dataclasses.is_dataclass(network) and ParallelNetwork.__bases__ == (object,)
    assert [f.name for f in dataclasses.fields(ParallelNetwork)] == [
        "agents", "fanout", "coordinator", "agent_metadata", "timeout_s", "max_concurrency", "partial_ok",
        "per_agent_hoplimit", "profiles", "history_window", "last_agent_name", "_validated"]
    assert dataclasses.fields(ParallelNetwork)[1].type == "List[str]"
    assert (network.timeout_s, network.max_concurrency, network.partial_ok, network.per_agent_hoplimit,
            network.profiles, network.history_window, network.last_agent_name) == (30.0, 10, False, None, None,
                                                                                    None, None)
    assert network._validated is True and registered == [((), {})]
    assert "_validated" not in repr(network) and repr(network).startswith("ParallelNetwork(agents={")
    assert network == make_network() and network != make_network(timeout_s=1)
    with pytest.raises(TypeError):
        hash(network)
    with pytest.raises(TypeError):
        ParallelNetwork({}, [], "judge", {}, _validated=True)
    fanout = ["risk"]
    kept = ParallelNetwork(agents_named("risk", "judge"), fanout, "judge", schemas_for("risk"))
    assert kept.fanout is fanout  # stored, not copied
    assert dataclasses.replace(kept, timeout_s=2.0).timeout_s == 2.0 and len(registered) == 5


def test_network_registers_through_the_real_configuration_module():
    before = len(settings.built_networks())
    make_network()
    assert len(settings.built_networks()) == before + 1


@pytest.mark.parametrize(
    "agents, fanout, coordinator, metadata, message, missing_agents, missing_schema",
    [
        (["risk", "tax"], ["risk", "legal"], "judge", ["risk"],
         "ParallelNetwork: agents missing from registry: ['legal', 'judge']. Known agents: ['risk', 'tax'].",
         ["legal", "judge"], []),
        (["risk"], ["judge", "risk"], "judge", [],  # missing twice, schemas not checked
         "ParallelNetwork: agents missing from registry: ['judge', 'judge']. Known agents: ['risk'].",
         ["judge", "judge"], []),
        (["zeta", "alpha"], ["x"], "alpha", [],
         "ParallelNetwork: agents missing from registry: ['x']. Known agents: ['alpha', 'zeta'].", ["x"], []),
        (["risk", "tax", "judge"], ["risk", "tax"], "judge", ["risk"],
         "ParallelNetwork: fanout agents missing output_schema in agent_metadata: ['tax']. Every fanout agent "
         "must declare a Pydantic schema so the coordinator can reason over typed signals.", [], ["tax"]),
    ],
)
def test_configuration_errors(registered, agents, fanout, coordinator, metadata, message, missing_agents,
                              missing_schema):
    with pytest.raises(ParallelNetworkConfigError) as info:
        ParallelNetwork(agents_named(*agents), fanout, coordinator, schemas_for(*metadata))
    error = info.value
    assert (str(error), error.args) == (message, (message,))
    assert (error.missing_agents, error.missing_schema) == (missing_agents, missing_schema)
    assert registered == []


@pytest.mark.parametrize("entry", [None, AgentMetadata(), AgentMetadata(output_schema="")],
                         ids=["no-entry", "schema-none", "schema-empty"])
def test_every_fanout_agent_needs_a_schema_but_not_the_coordinator(registered, entry):
    metadata = {} if entry is None else {"risk": entry}
    with pytest.raises(ParallelNetworkConfigError) as info:
        ParallelNetwork(agents_named("risk", "judge"), ["risk"], "judge", metadata)
    assert info.value.missing_schema == ["risk"]
    # A path outside the allow-list is only checked when the agent is invoked.
    ParallelNetwork(agents_named("risk", "judge"), ["risk"], "judge",
                    {"risk": AgentMetadata(output_schema="anywhere.Model")})
    ParallelNetwork(agents_named("judge"), [], "judge", {})
    assert len(registered) == 2


def test_failures_of_construction_pass_through(monkeypatch):
    with pytest.raises(AttributeError):
        ParallelNetwork(agents_named("risk", "judge"), ["risk"], "judge", [])  # no get()
    for cap in (0, -3, 0.5, False):
        with pytest.raises(ParallelNetworkConfigError, match=f"max_concurrency must be at least 1, got {cap}\\."):
            make_network(max_concurrency=cap)
    assert make_network(max_concurrency=True).max_concurrency is True
    assert make_network(max_concurrency="many").max_concurrency == "many"  # not checked, as other fields
    monkeypatch.setattr(settings, "_register_network_built", lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        make_network()
    monkeypatch.delattr(settings, "_register_network_built")
    with pytest.raises(ImportError):
        make_network()


# -- the exceptions and the serialisation -------------------------------------------------


def test_exception_fields_are_copied_and_default_to_empty():
    names, outcomes = ["a"], {"a": ValueError("x")}
    config = ParallelNetworkConfigError("m", missing_agents=names)
    names.append("b")
    assert (config.missing_agents, config.missing_schema) == (["a"], [])
    fanout = ParallelFanoutError("m", failures=outcomes, successes=None)
    assert fanout.failures == outcomes and fanout.failures is not outcomes and fanout.successes == {}
    assert fanout.failures["a"] is outcomes["a"]  # elements are not copied
    cause = RuntimeError("boom")
    coordinator = CoordinatorError("m", signals={"a": 1}, cause=cause)
    assert (coordinator.signals, coordinator.cause, CoordinatorError("m").cause) == ({"a": 1}, cause, None)
    for cls in (ParallelNetworkConfigError, ParallelFanoutError, CoordinatorError):
        assert cls.__bases__ == (Exception,) and cls.__module__ == "zorvane.multiagent.parallel"
        assert (str(cls("exact text")), cls("exact text").args) == ("exact text", ("exact text",))


@pytest.mark.parametrize(
    "call",
    [
        lambda: ParallelNetworkConfigError("m", missing_agents=("a",)),
        lambda: ParallelNetworkConfigError(None),
        lambda: ParallelNetworkConfigError("m", ["a"]),
        lambda: ParallelFanoutError("m", failures=OrderedDict()),
        lambda: ParallelFanoutError("m", unknown=1),
        lambda: CoordinatorError("m", signals=[]),
        lambda: CoordinatorError("m", cause="boom"),
        lambda: parallel._serialise_signals(None),
        lambda: parallel._serialise_signals(OrderedDict()),
    ],
)
def test_wrong_types_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_serialise_signals_dumps_records_only():
    text, mapping = "texto", {"k": 1}
    given = {"risk": signal("risk"), "text": text, "map": mapping, "none": None}
    out = parallel._serialise_signals(given)
    assert out is not given and list(out) == list(given)
    assert list(out["risk"]) == ["agent_name", "verdict", "confidence", "reasoning", "metadata"]
    assert out["text"] is text and out["map"] is mapping and out["none"] is None
    assert parallel._serialise_signals({}) == {}


# -- the run, with a scripted invoke_agent ----------------------------------------------------


class Script:
    """A scripted invoke_agent: per agent name, a delay and an outcome (an exception is raised)."""

    def __init__(self, **behaviour):
        self.behaviour = behaviour
        self.calls = []
        self.started = []

    async def __call__(self, agent, *, payload, parent_state, network, hoplimit):
        self.calls.append(SimpleNamespace(name=agent.name, payload=payload, state=parent_state, network=network,
                                          hoplimit=hoplimit))
        self.started.append((agent.name, time.monotonic()))
        delay, outcome = self.behaviour.get(agent.name, (0, None))
        await asyncio.sleep(delay)
        if isinstance(outcome, BaseException):
            raise outcome
        if outcome is None:
            outcome = signal(agent.name) if agent.name != network.coordinator else "merged answer"
        parent_state.agent_calls[agent.name] = outcome
        return outcome


@pytest.fixture
def script(monkeypatch):
    def install(**behaviour):
        fake = Script(**behaviour)
        monkeypatch.setattr(parallel, "invoke_agent", fake)
        return fake

    return install


@pytest.mark.parametrize("max_concurrency", [1, 4], ids=["waiting-for-a-slot", "all-running"])
def test_a_run_abandoned_on_a_closed_loop_is_reported_and_collected(script, max_concurrency):
    script(risk=(10, None), tax=(10, None))
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda _loop, context: reports.append(context["message"]))

    def garbage():
        task = loop.create_task(make_network(max_concurrency=max_concurrency).run(MESSAGES))
        loop.run_until_complete(asyncio.sleep(0.01))  # the fan-out is under way
        loop.close()
        return weakref.ref(task)

    task = garbage()
    gc.collect()
    assert task() is None
    assert "Task was destroyed but it is pending!" in reports


async def test_a_run_fans_out_then_merges_through_the_coordinator(script, caplog):
    # The last fan-out agent answers first; the payload still follows fan-out order.
    fake = script(risk=(0.03, None), tax=(0.02, None), fraud=(0.0, None))
    network = make_network(fanout=("risk", "tax", "fraud"), per_agent_hoplimit=4)
    result = await network.run(MESSAGES, run_config=object(), run_id="r-1")
    assert result == "merged answer"
    *fanout_calls, coordinator_call = fake.calls
    assert [c.name for c in fanout_calls] == ["risk", "tax", "fraud"] and coordinator_call.name == "judge"
    assert all(c.payload == {"messages": MESSAGES} and c.payload["messages"] is MESSAGES for c in fanout_calls)
    assert len({id(c.payload) for c in fanout_calls}) == 3
    assert {id(c.state) for c in fake.calls} == {id(fake.calls[0].state)}
    assert all(c.network is network and c.hoplimit == 4 for c in fake.calls)
    assert list(coordinator_call.payload) == ["signals", "messages"]
    assert list(coordinator_call.payload["signals"]) == ["risk", "tax", "fraud"]
    assert coordinator_call.payload["signals"]["tax"] == signal("tax").model_dump()
    json.dumps(coordinator_call.payload)  # what invocation will send
    assert list(fake.calls[0].state.agent_calls) == ["fraud", "tax", "risk", "judge"]
    (cost,) = cost_lines(caplog)
    assert cost["fanout_count"] == 3 and (cost["success_count"], cost["failure_count"]) == (3, 0)
    assert 30 <= cost["duration_ms"] < 1000
    # A second run gets a state of its own.
    await network.run(MESSAGES)
    assert fake.calls[-1].state is not coordinator_call.state


async def test_the_cap_queues_invocations_in_fanout_order_each_with_its_full_time_limit(script):
    fake = script(a=(0.05, None), b=(0.05, None), c=(0.05, None))
    network = make_network(fanout=("a", "b", "c"), max_concurrency=1, timeout_s=0.08)
    assert await network.run(MESSAGES) == "merged answer"
    starts = [t for name, t in fake.started if name != "judge"]
    assert [name for name, _ in fake.started] == ["a", "b", "c", "judge"]
    assert all(later - earlier >= 0.045 for earlier, later in zip(starts, starts[1:]))


async def test_the_cap_bounds_invocations_in_flight(script, monkeypatch):
    in_flight, peak = 0, 0

    async def counting(agent, **kw):
        nonlocal in_flight, peak
        in_flight += 1
        peak = max(peak, in_flight)
        await asyncio.sleep(0.01)
        in_flight -= 1
        return signal(agent.name)

    monkeypatch.setattr(parallel, "invoke_agent", counting)
    names = [f"s{i}" for i in range(7)]
    await make_network(fanout=names, max_concurrency=3).run(MESSAGES)
    assert peak == 3


async def test_a_timeout_without_partial_ok_fails_the_run_after_the_others(script, caplog):
    fake = script(slow=(5, None), risk=(0.02, None))
    network = make_network(fanout=("slow", "risk"), timeout_s=0.05)
    with pytest.raises(ParallelFanoutError) as info:
        await network.run(MESSAGES)
    error = info.value
    assert str(error) == "ParallelNetwork: 1 fanout agent(s) failed: ['slow']."
    assert type(error.failures["slow"]) is asyncio.TimeoutError and str(error.failures["slow"]) == ""
    assert error.successes == {"risk": signal("risk")}
    assert "judge" not in [c.name for c in fake.calls]
    (cost,) = cost_lines(caplog)
    assert (cost["success_count"], cost["failure_count"]) == (1, 1)


async def test_partial_ok_drops_failed_agents_and_merges_the_survivors(script, caplog):
    fake = script(slow=(5, None), broken=(0, AgentOutputSchemaError("bad output", agent_name="broken")))
    network = make_network(fanout=("slow", "risk", "broken"), timeout_s=0.05, partial_ok="yes")
    assert await network.run(MESSAGES) == "merged answer"
    assert warning_lines(caplog) == [
        "ParallelNetwork: dropping fanout agent 'slow' (partial_ok=True): TimeoutError: ",
        "ParallelNetwork: dropping fanout agent 'broken' (partial_ok=True): AgentOutputSchemaError: bad output",
    ]
    assert list(fake.calls[-1].payload["signals"]) == ["risk"]
    (cost,) = cost_lines(caplog)
    assert (cost["fanout_count"], cost["success_count"], cost["failure_count"]) == (3, 1, 2)


@pytest.mark.parametrize("partial_ok", [True, 1, "sim", False, None, 0, ""])
async def test_every_agent_failing(script, caplog, partial_ok):
    script(risk=(0, RuntimeError("r")), fraud=(0, KeyError("f")))
    network = make_network(fanout=("risk", "fraud"), partial_ok=partial_ok)
    with pytest.raises(ParallelFanoutError) as info:
        await network.run(MESSAGES)
    if partial_ok:
        assert str(info.value) == "ParallelNetwork: ALL fanout agents failed; coordinator has no signals to merge."
        assert [line.split("'")[1] for line in warning_lines(caplog)] == ["risk", "fraud"]
    else:
        assert str(info.value) == "ParallelNetwork: 2 fanout agent(s) failed: ['fraud', 'risk']."
        assert warning_lines(caplog) == []
    assert list(info.value.failures) == ["risk", "fraud"] and info.value.successes == {}
    (cost,) = cost_lines(caplog)
    assert (cost["success_count"], cost["failure_count"]) == (0, 2)
    # The cost line comes before the exception leaves: it is the last record.
    assert caplog.records[-1].getMessage() == "multiagent.parallel.cost"


async def test_an_empty_fanout_goes_straight_to_the_coordinator(script, caplog):
    fake = script()
    assert await make_network(fanout=()).run(MESSAGES) == "merged answer"
    assert [c.name for c in fake.calls] == ["judge"] and fake.calls[0].payload["signals"] == {}
    (cost,) = cost_lines(caplog)
    assert (cost["fanout_count"], cost["success_count"], cost["failure_count"]) == (0, 0, 0)


async def test_a_name_twice_in_the_fanout_is_invoked_twice(monkeypatch, caplog):
    outcomes = iter([signal("risk", "approve"), RuntimeError("second"), signal("risk", "reject")])
    coordinator_payloads = []

    async def twice(agent, **kw):
        if agent.name == "judge":
            coordinator_payloads.append(kw["payload"])
            return "merged"
        outcome = next(outcomes)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    monkeypatch.setattr(parallel, "invoke_agent", twice)
    network = make_network(fanout=("risk", "tax", "risk"), partial_ok=True)
    network.fanout.remove("tax")  # changes after construction are not re-checked
    network.fanout.append("risk")
    assert await network.run(MESSAGES) == "merged"
    # risk, risk, risk: the later success wins; the failure is counted as well.
    (payload,) = coordinator_payloads
    assert list(payload["signals"]) == ["risk"] and payload["signals"]["risk"]["verdict"] == "reject"
    assert warning_lines(caplog) == [
        "ParallelNetwork: dropping fanout agent 'risk' (partial_ok=True): RuntimeError: second"]
    (cost,) = cost_lines(caplog)
    assert (cost["fanout_count"], cost["success_count"], cost["failure_count"]) == (3, 1, 1)


async def test_a_name_removed_from_the_registry_fails_alone(script):
    script()
    network = make_network(fanout=("risk", "tax"))
    del network.agents["tax"]
    with pytest.raises(ParallelFanoutError) as info:
        await network.run(MESSAGES)
    assert type(info.value.failures["tax"]) is KeyError and list(info.value.successes) == ["risk"]


async def test_a_zero_time_limit_fails_every_invocation_before_it_runs(script):
    fake = script()
    with pytest.raises(ParallelFanoutError) as info:
        await make_network(timeout_s=0).run(MESSAGES)
    assert all(type(e) is asyncio.TimeoutError for e in info.value.failures.values())
    assert fake.calls == []


class Report(pydantic.BaseModel):
    text: str


@pytest.mark.parametrize("answer, text", [("texto", "texto"), (Report(text="t"), '{"text":"t"}'), (42, "42")])
async def test_the_coordinator_answer_as_text(monkeypatch, answer, text):
    async def coordinator(agent, **kw):
        return answer if agent.name == "judge" else signal(agent.name)

    monkeypatch.setattr(parallel, "invoke_agent", coordinator)
    assert await make_network().run(MESSAGES) == text


async def test_a_coordinator_failure_carries_the_records_and_the_cause(script, caplog):
    boom = RuntimeError("boom")
    script(judge=(0, boom))
    with pytest.raises(CoordinatorError) as info:
        await make_network().run(MESSAGES)
    error = info.value
    assert str(error) == "ParallelNetwork coordinator 'judge' failed: RuntimeError: boom"
    assert error.signals == {"risk": signal("risk"), "tax": signal("tax")}
    assert isinstance(error.signals["risk"], AgentSignal)
    assert error.cause is boom and error.__cause__ is boom
    assert len(cost_lines(caplog)) == 1


async def test_cancellation_passes_as_itself_without_a_cost_line(script, caplog):
    for phase in ("risk", "judge"):
        fake = script(**{phase: (10, None)})
        task = asyncio.ensure_future(make_network().run(MESSAGES))
        while phase not in [c.name for c in fake.calls]:
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert cost_lines(caplog) == []


ABANDONED_FANOUT = """
import asyncio, gc, weakref
from agents import Agent
from zorvane.config import settings
from zorvane.multiagent import parallel
from zorvane.multiagent.metadata import AgentMetadata

async def stuck(agent, **kw):
    await asyncio.get_running_loop().create_future()

settings._register_network_built = lambda: None
parallel.invoke_agent = stuck
risk = Agent(name="risk")
network = parallel.ParallelNetwork({"risk": risk, "judge": Agent(name="judge")}, ["risk"], "judge",
                                   {"risk": AgentMetadata(output_schema="x.Y")})
loop = asyncio.new_event_loop()
task = loop.create_task(network.run([]))
for _ in range(5):
    loop.run_until_complete(asyncio.sleep(0))
risk.held = task  # the fan-out agent -> the run's task -> the agent
watched = weakref.ref(risk)
del risk, task, network
loop.close()
gc.collect()
print(watched() is None)
"""


def test_a_run_abandoned_during_the_fanout_is_freed_by_the_collector():
    # Tasks abandoned on a closed loop report themselves, so this runs apart.
    import subprocess

    from support.fresh import python_path

    out = subprocess.run([sys.executable, "-c", ABANDONED_FANOUT], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": python_path()})
    assert out.stdout.strip() == "True"


async def test_an_outer_time_limit_on_the_coordinator_is_a_timeout(script):
    script(judge=(10, None))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(make_network().run(MESSAGES), 0.05)


async def test_a_run_suspended_in_a_cycle_is_freed_by_the_collector(monkeypatch, registered):
    never = asyncio.get_running_loop().create_future()

    async def stuck(agent, **kw):
        await never

    monkeypatch.setattr(parallel, "invoke_agent", stuck)
    judge = Agent(name="judge")
    coro = ParallelNetwork({"judge": judge}, [], "judge", {}).run(MESSAGES)
    coro.send(None)  # waits in the coordinator
    judge.held = coro  # the coordinator agent -> the run -> the agent
    watched = weakref.ref(judge)
    del judge, coro
    gc.collect()
    assert watched() is None


def test_run_signature_and_argument_checks():
    network = make_network()
    assert str(inspect.signature(ParallelNetwork.run)) == (
        "(self, messages: 'List[Dict[str, Any]]', *, run_config: 'Optional[Any]' = None, **kw: 'Any') -> 'str'")
    assert inspect.iscoroutinefunction(network.run)
    for call in (lambda: network.run(tuple(MESSAGES)), lambda: network.run(MESSAGES, None),
                 lambda: network.run(None)):
        with pytest.raises(TypeError):
            call()


async def test_the_cost_line_goes_through_the_network_object(script, caplog):
    script()
    network = make_network()
    seen = []
    network._log_cost = lambda started, ok, failed: seen.append((type(started), ok, failed))
    await network.run(MESSAGES)
    assert seen == [(float, 2, 0)] and cost_lines(caplog) == []
    started = time.monotonic() - 0.25
    ParallelNetwork._log_cost(network, int(started), 1.9, True)
    record = caplog.records[-1]
    assert (record.levelno, record.args, record.success_count, record.failure_count) == (logging.INFO, (), 1, 1)


async def test_spans_of_one_run_share_the_state_identifier(monkeypatch):
    monkeypatch.syspath_prepend(str(SUPPORT_DIR))
    import brindle_trace

    brindle_trace.reset_spans()
    monkeypatch.setattr(invoke, "_brindle_trace", brindle_trace)

    async def runner(agent, messages):
        return SimpleNamespace(final_output=signal(agent.name).model_dump_json())

    monkeypatch.setattr(invoke, "_runner_run", runner)
    monkeypatch.setattr(invoke, "resolve_output_schema", lambda path: AgentSignal)
    network = make_network()
    try:
        await network.run(MESSAGES)
        await network.run(MESSAGES)
    finally:
        for name in [n for n in sys.modules if n.split(".")[0] == "brindle_trace"]:
            del sys.modules[name]
    first, second = brindle_trace.spans[:3], brindle_trace.spans[3:]
    assert [s.name for s in first] == ["invoke_agent:risk", "invoke_agent:tax", "invoke_agent:judge"]
    assert len({s.parent_call_id for s in first}) == 1 and len({s.parent_call_id for s in second}) == 1
    assert first[0].parent_call_id != second[0].parent_call_id


# -- end to end, real SDK agents and the loopback server ---------------------------------------


@pytest.fixture
async def model(llm_server):
    from agents import set_tracing_disabled

    set_tracing_disabled(True)
    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0) as client:
        yield OpenAIChatCompletionsModel(model="m-test", openai_client=client)
    set_tracing_disabled(False)


def specialist_reply(delays):
    """A chat reply chosen by the requesting agent (its instructions name it), after its delay."""

    def reply(body):
        name = body["messages"][0]["content"]
        if name == "judge":
            signals = json.loads(body["messages"][1]["content"])["signals"]
            return ", ".join(f"{n}: {s['verdict']}" for n, s in signals.items())
        answer = json.dumps({"agent_name": name, "verdict": "approve", "confidence": 90, "reasoning": "ok",
                             "exposure": 1.0})
        return delayed(answer, delays[name])

    return reply


def sdk_network(model, names, **options):
    agents = {name: Agent(name=name, instructions=name, model=model) for name in [*names, "judge"]}
    return ParallelNetwork(agents, list(names), "judge", schemas_for(*names), **options)


async def test_specialists_answer_concurrently(llm_server, model, schemas, caplog):
    names = ["risk", "tax", "fraud", "legal"]
    llm_server.script_chat(*[specialist_reply(dict.fromkeys(names, 0.4))] * 5)
    began = time.perf_counter()
    result = await sdk_network(model, names).run(MESSAGES)
    elapsed = time.perf_counter() - began
    assert result == "risk: approve, tax: approve, fraud: approve, legal: approve"
    assert 0.4 <= elapsed < 1.0  # about one delay, not the 1.6 s of four in a row
    coordinator_request = llm_server.chat_requests[-1]
    sent = json.loads(coordinator_request.messages[1]["content"])
    assert sent["messages"] == MESSAGES and sent["signals"]["tax"]["exposure"] == 1.0


async def test_a_slow_specialist_times_out_and_the_coordinator_merges_the_rest(llm_server, model, schemas,
                                                                                caplog):
    names = ["risk", "slow", "tax"]
    llm_server.script_chat(*[specialist_reply({"risk": 0.3, "tax": 0.3, "slow": 3.0})] * 4)
    network = sdk_network(model, names, timeout_s=0.6, partial_ok=True)
    began = time.perf_counter()
    result = await network.run(MESSAGES)
    elapsed = time.perf_counter() - began
    assert result == "risk: approve, tax: approve"
    assert 0.6 <= elapsed < 1.2
    assert warning_lines(caplog) == ["ParallelNetwork: dropping fanout agent 'slow' (partial_ok=True): TimeoutError: "]
    (cost,) = cost_lines(caplog)
    assert (cost["fanout_count"], cost["success_count"], cost["failure_count"]) == (3, 2, 1)


async def test_a_specialist_with_an_invalid_verdict_is_a_failure_of_that_agent(llm_server, model, schemas):
    def reply(body):
        if body["messages"][0]["content"] == "tax":
            return json.dumps({"agent_name": "tax", "verdict": "maybe", "confidence": 500, "reasoning": ""})
        return specialist_reply({"risk": 0})(body)

    llm_server.script_chat(*[reply] * 3)
    with pytest.raises(ParallelFanoutError) as info:
        await sdk_network(model, ["risk", "tax"]).run(MESSAGES)
    assert list(info.value.failures) == ["tax"] and list(info.value.successes) == ["risk"]
    assert isinstance(info.value.successes["risk"], AgentSignal)


def test_loading_the_network_loads_its_four_collaborators_and_not_the_sdk():
    import subprocess

    from support.fresh import python_path

    code = (
        "import sys, zorvane.multiagent.parallel\n"
        "print('agents' in sys.modules, sorted(m for m in sys.modules if m.startswith('zorvane.multiagent.')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": python_path()})
    assert out.stdout.strip() == (
        "False ['zorvane.multiagent.invoke', 'zorvane.multiagent.metadata', 'zorvane.multiagent.parallel', "
        "'zorvane.multiagent.signal', 'zorvane.multiagent.state']")


def test_state_and_records_are_the_modules_own():
    assert parallel.MultiAgentState is MultiAgentState and parallel.AgentSignal is AgentSignal
