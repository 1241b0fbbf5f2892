"""Sub-agent invocation: one run on a JSON payload, schema validation with one retry, tracing spans.

Most tests replace the module's SDK seam (``_runner_run``) to script outputs
exactly; the last group runs real SDK agents against the loopback LLM server.
"""

from __future__ import annotations

import asyncio
import enum
import gc
import inspect
import json
import logging
import subprocess
import sys
import weakref
from pathlib import Path
from types import SimpleNamespace

import pydantic
import pytest
from agents import Agent, MaxTurnsExceeded, OpenAIChatCompletionsModel
from openai import AsyncOpenAI

from support.fresh import python_path
from support.llm_server import tool_call
from zorvane.multiagent import invoke
from zorvane.multiagent.invoke import AgentOutputSchemaError, invoke_agent
from zorvane.multiagent.metadata import AgentMetadata, OutputSchemaNotAllowedError
from zorvane.multiagent.state import MultiAgentState

SUPPORT_DIR = Path(__file__).resolve().parents[1] / "support"
LOGGER = "zorvane.multiagent.invoke"
RISK_PATH = "client_resources.signals.RiskSignal"
RISK_JSON = json.dumps({"agent_name": "risk", "verdict": "approve", "confidence": 80, "reasoning": "ok",
                        "exposure": 2.5})


class FakeAgent:
    """An agent stand-in whose clone records the output type it was given."""

    def __init__(self, name="risk", clone=True):
        self.name = name
        self.output_type = None
        if not clone:
            self.clone = None

    def clone(self, **kw):
        copy = FakeAgent(self.name)
        copy.output_type = kw["output_type"]
        copy.cloned_with = kw
        return copy


class Runs:
    """A scripted ``_runner_run``: each call takes the next output (an exception is raised)."""

    def __init__(self, *outputs):
        self.outputs = list(outputs)
        self.calls = []

    async def __call__(self, agent, messages, **kw):
        self.calls.append((agent, messages, kw))
        await asyncio.sleep(0)
        output = self.outputs.pop(0) if self.outputs else "ok"
        if isinstance(output, BaseException):
            raise output
        return SimpleNamespace(final_output=output)


def network(**entries):
    return SimpleNamespace(agent_metadata=entries)


def risk_network():
    return network(risk=AgentMetadata(output_schema=RISK_PATH))


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


@pytest.fixture(autouse=True)
def untraced(monkeypatch, caplog):
    monkeypatch.setattr(invoke, "_brindle_trace", None)
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture
def runs(monkeypatch):
    def script(*outputs):
        fake = Runs(*outputs)
        monkeypatch.setattr(invoke, "_runner_run", fake)
        return fake

    return script


# -- surface ------------------------------------------------------------------------


def test_signature_and_declared_types():
    assert inspect.iscoroutinefunction(invoke_agent)
    assert str(inspect.signature(invoke_agent)) == (
        "(agent: \"'Agent'\", payload: 'dict', *, parent_state: \"'MultiAgentState'\", "
        "network: \"'HasAgentMetadata'\", hoplimit: 'Optional[int]' = None) -> 'Union[AgentSignal, BaseModel, str]'"
    )
    assert str(inspect.signature(invoke._runner_run)) == (
        "(agent: 'Any', messages: 'list', hoplimit: 'Optional[int]' = None) -> 'Any'")
    assert str(inspect.signature(invoke._coerce_to_schema)) == (
        "(raw: 'Any', schema_cls: 'Type[BaseModel]') -> 'BaseModel'")
    assert invoke.logger.name == LOGGER


def test_schema_error_carries_its_fields():
    assert AgentOutputSchemaError.__bases__ == (Exception,)
    bare = AgentOutputSchemaError("m")
    assert (bare.args, str(bare), bare.agent_name, bare.schema_path, bare.last_error) == (("m",), "m", "", "", None)
    cause = ValueError("x")
    full = AgentOutputSchemaError(message="m", agent_name="a", schema_path="p.Q", last_error=cause)
    assert (full.agent_name, full.schema_path, full.last_error) == ("a", "p.Q", cause)
    for call in (lambda: AgentOutputSchemaError("m", agent_name=None),
                 lambda: AgentOutputSchemaError(None),
                 lambda: AgentOutputSchemaError("m", last_error="not an exception"),
                 lambda: AgentOutputSchemaError("m", "a")):
        with pytest.raises(TypeError):
            call()


def test_loading_imports_neither_the_sdk_nor_an_absent_tracer():
    code = (
        "import sys, zorvane.multiagent.invoke as m\n"
        "print(m._brindle_trace is None, 'agents' in sys.modules,\n"
        "      sorted(n for n in sys.modules if n.startswith('zorvane.multiagent.')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": python_path()})
    assert out.stdout.split(" ", 2)[:2] == ["True", "False"]
    assert "'zorvane.multiagent.metadata', 'zorvane.multiagent.signal'" in out.stdout
    with_tracer = subprocess.run([sys.executable, "-c", "import zorvane.multiagent.invoke as m; "
                                  "print(m._brindle_trace.__name__)"], capture_output=True, text=True, check=True,
                                 env={"PYTHONPATH": python_path(SUPPORT_DIR)})
    assert with_tracer.stdout.strip() == "brindle_trace"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: invoke_agent(FakeAgent(), None, parent_state=MultiAgentState(), network=network()),
         "Argument 'payload' has incorrect type (expected dict, got NoneType)"),
        (lambda: invoke_agent(FakeAgent(), [], parent_state=MultiAgentState(), network=network()),
         "expected dict, got list"),
        (lambda: invoke_agent(FakeAgent(), type("D", (dict,), {})(), parent_state=MultiAgentState(),
                              network=network()), "expected dict, got D"),
        (lambda: invoke_agent(FakeAgent(), {}, parent_state=MultiAgentState(), network=network(), hoplimit="5"),
         "Argument 'hoplimit' has incorrect type (expected int, got str)"),
        (lambda: invoke_agent(FakeAgent(), {}, MultiAgentState(), network()), "positional argument"),
        (lambda: invoke_agent(FakeAgent(), {}, parent_state=MultiAgentState()), "missing 1 required keyword-only"),
        (lambda: invoke_agent(FakeAgent(), {}, parent_state=MultiAgentState(), network=network(), extra=1),
         "unexpected keyword argument 'extra'"),
    ],
)
def test_bad_arguments_fail_at_the_call(runs, call, text):
    fake = runs()
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value) and fake.calls == []


# -- without a schema -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "metadata", [{}, {"risk": AgentMetadata()}, {"risk": AgentMetadata(output_schema="")}],
    ids=["no-entry", "schema-none", "schema-empty"],
)
@pytest.mark.parametrize("output, answer", [("texto", "texto"), (42, "42"), (None, "None")])
async def test_without_a_schema_the_answer_is_the_text_of_one_run(runs, metadata, output, answer):
    fake = runs(output)
    state = MultiAgentState()
    assert await invoke_agent(FakeAgent(), {"q": 1}, parent_state=state, network=network(**metadata)) == answer
    assert state.agent_calls == {"risk": answer} and len(fake.calls) == 1
    agent, _, kw = fake.calls[0]
    assert agent.output_type is None and kw == {}  # not cloned, no turn limit


async def test_the_sub_agent_sees_only_its_payload_as_one_json_message(runs):
    fake = runs("ok")
    payload = {"messages": [{"role": "user", "content": "ação 😀"}], "n": 1}
    await invoke_agent(FakeAgent(), payload, parent_state=MultiAgentState(), network=network())
    (_, messages, _), = fake.calls
    assert messages == [{"role": "user", "content": json.dumps(payload)}]
    assert "a\\u00e7\\u00e3o \\ud83d\\ude00" in messages[0]["content"]
    assert list(messages[0]) == ["role", "content"]


async def test_nameless_agents_skip_the_network_and_record_under_the_empty_name(runs):
    class Untouchable:
        @property
        def agent_metadata(self):
            raise AssertionError("the network must not be read")

    runs("a", "b")
    state = MultiAgentState()
    assert await invoke_agent(SimpleNamespace(), {}, parent_state=state, network=Untouchable()) == "a"
    assert await invoke_agent(FakeAgent(name=""), {}, parent_state=state, network=Untouchable()) == "b"
    assert state.agent_calls == {"": "b"}


async def test_a_result_without_final_output_is_the_output_itself(monkeypatch):
    async def bare(agent, messages):
        return ["raw"]

    monkeypatch.setattr(invoke, "_runner_run", bare)
    state = MultiAgentState()
    assert await invoke_agent(FakeAgent(), {}, parent_state=state, network=network()) == "['raw']"


@pytest.mark.parametrize("hoplimit, passed", [(None, {}), (5, {"hoplimit": 5}), (0, {"hoplimit": 0}),
                                              (3.9, {"hoplimit": 3}), (True, {"hoplimit": 1})])
async def test_the_turn_limit_is_passed_by_keyword_only_when_set(runs, hoplimit, passed):
    fake = runs("ok")
    await invoke_agent(FakeAgent(), {}, parent_state=MultiAgentState(), network=network(), hoplimit=hoplimit)
    assert fake.calls[0][2] == passed and all(type(v) is int for v in passed.values())


@pytest.mark.parametrize(
    "agent_network, payload, error",
    [
        (SimpleNamespace(), {}, AttributeError),                                   # no agent_metadata
        (network(risk=SimpleNamespace()), {}, AttributeError),                     # no output_schema
        (network(risk=AgentMetadata(output_schema="outside.Model")), {}, OutputSchemaNotAllowedError),
        (network(), {"x": {1, 2}}, TypeError),                                     # not JSON
    ],
)
async def test_failures_before_any_run(runs, agent_network, payload, error):
    fake = runs()
    state = MultiAgentState()
    with pytest.raises(error):
        await invoke_agent(FakeAgent(), payload, parent_state=state, network=agent_network)
    assert fake.calls == [] and state.agent_calls == {}


async def test_run_errors_reach_the_caller_after_one_run(runs, schemas):
    for agent_network in (network(), risk_network()):
        fake = runs(RuntimeError("sdk down"))
        state = MultiAgentState()
        with pytest.raises(RuntimeError, match="sdk down"):
            await invoke_agent(FakeAgent(), {}, parent_state=state, network=agent_network)
        assert len(fake.calls) == 1 and state.agent_calls == {}


# -- with a schema -------------------------------------------------------------------


async def test_a_record_from_the_cloned_agent_is_returned_unchanged(runs, schemas, monkeypatch):
    from client_resources.signals import RiskSignal

    record = RiskSignal.model_validate_json(RISK_JSON)
    fake = runs(record)
    monkeypatch.setattr(RiskSignal, "model_validate", classmethod(lambda cls, v: pytest.fail("validated again")))
    state = MultiAgentState()
    assert await invoke_agent(FakeAgent(), {}, parent_state=state, network=risk_network()) is record
    assert state.agent_calls == {"risk": record}
    runner_agent = fake.calls[0][0]
    assert runner_agent.cloned_with.keys() == {"output_type"}


@pytest.mark.parametrize("output", [RISK_JSON, json.loads(RISK_JSON)], ids=["json-text", "mapping"])
async def test_text_and_mappings_are_validated_against_the_schema(runs, schemas, output):
    runs(output)
    state = MultiAgentState()
    record = await invoke_agent(FakeAgent(clone=False), {}, parent_state=state, network=risk_network())
    assert type(record).__name__ == "RiskSignal" and record.exposure == 2.5
    assert state.agent_calls["risk"] is record


async def test_one_retry_after_an_invalid_output(runs, schemas, caplog):
    fake = runs("not json", RISK_JSON)
    state = MultiAgentState()
    record = await invoke_agent(FakeAgent(), {"q": "x"}, parent_state=state, network=risk_network())
    assert record.confidence == 80 and state.agent_calls["risk"] is record
    assert len(fake.calls) == 2 and fake.calls[0][1] == fake.calls[1][1]
    assert warnings(caplog) == ["invoke_agent(risk): output_schema validation failed on attempt 1/2"]


async def test_two_invalid_outputs_raise_the_schema_error(runs, schemas, caplog):
    runs('{"agent_name": "risk"}', "ceci n'est pas du json")
    state = MultiAgentState()
    with pytest.raises(AgentOutputSchemaError) as info:
        await invoke_agent(FakeAgent(), {}, parent_state=state, network=risk_network())
    error = info.value
    assert (error.agent_name, error.schema_path) == ("risk", RISK_PATH)
    assert isinstance(error.last_error, pydantic.ValidationError)
    assert error.__cause__ is error.last_error and str(error) == error.args[0]
    assert str(error).startswith(
        f"invoke_agent('risk'): output failed validation against '{RISK_PATH}' on both attempts. Last error: ")
    assert "ceci n'est pas du json" in str(error)  # the raw answer, as pydantic shows it
    assert state.agent_calls == {}
    assert warnings(caplog) == [f"invoke_agent(risk): output_schema validation failed on attempt {n}/2"
                                for n in (1, 2)]



class TextName(str, enum.Enum):
    RISK = "risk"


class NumberName(int, enum.Enum):
    SEVEN = 7


@pytest.mark.parametrize("name, text", [(TextName.RISK, "risk"), (NumberName.SEVEN, str(NumberName.SEVEN))])
async def test_the_schema_error_names_an_enum_named_agent_by_plain_text(runs, schemas, name, text):
    runs("not json", "still not json")
    state = MultiAgentState()
    with pytest.raises(AgentOutputSchemaError) as info:
        await invoke_agent(FakeAgent(name), {}, parent_state=state,
                           network=SimpleNamespace(agent_metadata={name: AgentMetadata(output_schema=RISK_PATH)}))
    error = info.value
    assert type(error.agent_name) is str and error.agent_name == text
    assert isinstance(error.last_error, pydantic.ValidationError) and error.__cause__ is error.last_error
    assert str(error).startswith(f"invoke_agent({name!r}): output failed validation against ")


def validation_error():
    try:
        pydantic.TypeAdapter(int).validate_python("x")
    except pydantic.ValidationError as exc:
        return exc


@pytest.mark.parametrize("where", ["validation", "run"])
async def test_only_validation_errors_of_the_output_lead_to_a_retry(runs, schemas, monkeypatch, where):
    if where == "validation":
        fake = runs("x", RISK_JSON)
        monkeypatch.setattr(invoke, "_coerce_to_schema", lambda raw, cls: {}["odd"])
        error = KeyError
    else:  # a ValidationError raised inside the run is a failure of the run
        fake = runs(validation_error(), RISK_JSON)
        error = pydantic.ValidationError
    state = MultiAgentState()
    with pytest.raises(error):
        await invoke_agent(FakeAgent(), {}, parent_state=state, network=risk_network())
    assert len(fake.calls) == 1 and state.agent_calls == {}


async def test_a_cancelled_invocation_records_nothing(monkeypatch):
    async def slow(agent, messages):
        await asyncio.sleep(10)

    monkeypatch.setattr(invoke, "_runner_run", slow)
    state = MultiAgentState()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(invoke_agent(FakeAgent(), {}, parent_state=state, network=network()), 0.05)
    assert state.agent_calls == {}


# -- tracing ------------------------------------------------------------------------------


@pytest.fixture
def tracer(monkeypatch):
    """The tracing stand-in, installed as the module's client for this test."""
    monkeypatch.syspath_prepend(str(SUPPORT_DIR))
    import brindle_trace

    brindle_trace.reset_spans()
    monkeypatch.setattr(invoke, "_brindle_trace", brindle_trace)
    yield brindle_trace
    for name in [n for n in sys.modules if n.split(".")[0] == "brindle_trace"]:
        del sys.modules[name]


def debug_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.DEBUG]


async def test_each_attempt_runs_inside_a_span(runs, schemas, tracer, caplog):
    runs("bad", RISK_JSON)
    state = MultiAgentState()
    await invoke_agent(FakeAgent(), {}, parent_state=state, network=risk_network())
    assert [(s.name, s.parent_call_id, s.entered, s.exit_args) for s in tracer.spans] == [
        ("invoke_agent:risk", state.parent_call_id, True, (None, None, None))] * 2
    assert debug_lines(caplog) == []
    runs("x")
    await invoke_agent(FakeAgent(name=""), {}, parent_state=state, network=network())
    assert tracer.spans[-1].name == "invoke_agent:"


class Span:
    def __init__(self, exit_result=False, exit_error=None, enter=True):
        self.exits = []
        self.exit_result, self.exit_error = exit_result, exit_error
        if enter:
            self.__aenter__ = self._enter

    async def _enter(self):
        return self

    async def __aexit__(self, *exc_info):
        self.exits.append(exc_info)
        if self.exit_error:
            raise self.exit_error
        return self.exit_result


def boom(**kw):
    raise RuntimeError("tracer down")


async def failing_enter():
    raise ConnectionError("exporter refused the span")


@pytest.mark.parametrize(
    "client, state, logged",
    [
        (SimpleNamespace(start_span=boom), MultiAgentState(), "brindle_trace integration skipped: tracer down"),
        (SimpleNamespace(start_span=lambda **kw: Span()), SimpleNamespace(agent_calls={}),
         "brindle_trace integration skipped: 'types.SimpleNamespace' object has no attribute 'parent_call_id'"),
        (SimpleNamespace(), MultiAgentState(), None),
        (SimpleNamespace(start_span="not callable"), MultiAgentState(), None),
        (SimpleNamespace(start_span=lambda **kw: Span(enter=False)), MultiAgentState(), None),
        (SimpleNamespace(start_span=lambda **kw: SimpleNamespace(__aenter__=failing_enter, __aexit__=None)),
         MultiAgentState(), "brindle_trace integration skipped: exporter refused the span"),
    ],
    ids=["start-span-raises", "state-without-call-id", "no-start-span", "not-callable", "no-aenter",
         "aenter-raises"],
)
async def test_a_span_that_cannot_be_opened_leaves_one_untraced_run(runs, monkeypatch, caplog, client, state,
                                                                    logged):
    monkeypatch.setattr(invoke, "_brindle_trace", client)
    fake = runs("answer")
    assert await invoke_agent(FakeAgent(), {}, parent_state=state, network=network()) == "answer"
    assert len(fake.calls) == 1 and state.agent_calls == {"risk": "answer"}
    assert debug_lines(caplog) == ([logged] if logged else [])


@pytest.mark.parametrize("suppress", [False, True], ids=["span-passes", "span-suppresses"])
async def test_a_failed_run_inside_a_span_is_not_repeated(runs, monkeypatch, caplog, suppress):
    span = Span(exit_result=suppress)
    monkeypatch.setattr(invoke, "_brindle_trace", SimpleNamespace(start_span=lambda **kw: span))
    failure = RuntimeError("tool already acted")
    fake = runs(failure, "second run")
    state = MultiAgentState()
    with pytest.raises(RuntimeError) as info:
        await invoke_agent(FakeAgent(), {}, parent_state=state, network=network())
    assert info.value is failure and len(fake.calls) == 1 and state.agent_calls == {}
    (exit_type, exit_value, exit_tb), = span.exits
    assert (exit_type, exit_value) == (RuntimeError, failure) and exit_tb is not None


async def test_a_span_that_fails_to_close(runs, monkeypatch, caplog):
    span = Span(exit_error=OSError("exporter gone"))
    monkeypatch.setattr(invoke, "_brindle_trace", SimpleNamespace(start_span=lambda **kw: span))
    fake = runs("kept")
    state = MultiAgentState()
    assert await invoke_agent(FakeAgent(), {}, parent_state=state, network=network()) == "kept"
    assert len(fake.calls) == 1 and state.agent_calls == {"risk": "kept"}
    assert warnings(caplog) == ["brindle_trace span could not be closed: exporter gone"]
    # After a failed run the run's own error goes through, not the span's.
    fake = runs(ValueError("run failed"))
    with pytest.raises(ValueError, match="run failed"):
        await invoke_agent(FakeAgent(), {}, parent_state=state, network=network())
    assert len(fake.calls) == 1


async def test_cancellation_inside_a_span_closes_it_and_passes(monkeypatch, caplog):
    span = Span(exit_result=True)  # even a span that would swallow it
    monkeypatch.setattr(invoke, "_brindle_trace", SimpleNamespace(start_span=lambda **kw: span))
    started = asyncio.Event()

    async def slow(agent, messages):
        started.set()
        await asyncio.sleep(10)

    monkeypatch.setattr(invoke, "_runner_run", slow)
    state = MultiAgentState()
    task = asyncio.ensure_future(invoke_agent(FakeAgent(), {}, parent_state=state, network=network()))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert span.exits[0][0] is asyncio.CancelledError and state.agent_calls == {}
    assert debug_lines(caplog) == [] and warnings(caplog) == []


@pytest.mark.parametrize("through", ["state", "span"])
def test_a_suspended_invocation_in_a_reference_cycle_is_collected(monkeypatch, through):
    # The host keeps the pending call on its state, or the tracer on its span.
    loop = asyncio.new_event_loop()
    pending = loop.create_future()

    async def waits(agent, messages, **kw):
        return await pending

    monkeypatch.setattr(invoke, "_runner_run", waits)
    spans = []

    def start_span(**kw):
        spans.append(Span())
        return spans[-1]

    if through == "span":
        monkeypatch.setattr(invoke, "_brindle_trace", SimpleNamespace(start_span=start_span))

    def garbage():
        state = MultiAgentState()
        call = invoke_agent(FakeAgent(), {}, parent_state=state, network=network())
        call.send(None)  # suspended in the run
        holder = spans.pop() if through == "span" else state
        holder.call = call
        return weakref.ref(call)

    call = garbage()
    gc.collect()
    loop.close()
    assert call() is None


# -- the real SDK -----------------------------------------------------------------------------


@pytest.fixture
async def model(llm_server):
    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0) as client:
        yield OpenAIChatCompletionsModel(model="m-test", openai_client=client)


@pytest.fixture
def sdk_run(monkeypatch):
    # The SDK's own tracing stays off; zorvane's real seam is used.
    from agents import set_tracing_disabled

    set_tracing_disabled(True)
    yield
    set_tracing_disabled(False)


@pytest.mark.parametrize(
    "schema, strict",
    [("client_resources.signals.RiskSignal", False), ("client_resources.signals.Summary", True)],
    ids=["agent-signal-subclass", "strict-record"],
)
async def test_a_real_agent_answers_with_a_record(llm_server, model, sdk_run, schemas, schema, strict):
    agent = Agent(name="risk", instructions="Avalie o risco.", model=model)
    answer = RISK_JSON if strict is False else json.dumps({"text": "resumo", "score": 3})
    llm_server.script_chat(answer)
    state = MultiAgentState()
    record = await invoke_agent(agent, {"pedido": "ação"}, parent_state=state,
                                network=network(risk=AgentMetadata(output_schema=schema)))
    assert type(record).__name__ == schema.rsplit(".", 1)[1] and state.agent_calls["risk"] is record
    assert agent.output_type is None  # the host's agent is left as it was
    (request,) = llm_server.chat_requests
    assert [m["role"] for m in request.messages] == ["system", "user"]
    assert request.messages[1]["content"] == '{"pedido": "a\\u00e7\\u00e3o"}'
    response_format = request.json["response_format"]
    assert response_format["type"] == "json_schema" and response_format["json_schema"]["strict"] is strict


async def test_a_real_agent_without_a_schema_and_the_turn_limit(llm_server, model, sdk_run):
    agent = Agent(name="helper", instructions="Ajude.", model=model)
    llm_server.script_chat("resposta livre", tool_call("missing_tool", {}), "never reached")
    state = MultiAgentState()
    assert await invoke_agent(agent, {}, parent_state=state, network=network()) == "resposta livre"
    assert "response_format" not in llm_server.chat_requests[0].json
    with pytest.raises(MaxTurnsExceeded):
        await invoke_agent(agent, {}, parent_state=state, network=network(), hoplimit=0)
    assert state.agent_calls == {"helper": "resposta livre"}


async def test_a_real_agent_whose_answer_the_sdk_refuses_fails_its_run(llm_server, model, sdk_run, schemas):
    # The SDK validates the cloned agent's output itself: a refusal is a failure
    # of the run, reached after one request and not retried.
    from agents.exceptions import ModelBehaviorError

    llm_server.script_chat("not json", RISK_JSON)
    state = MultiAgentState()
    with pytest.raises(ModelBehaviorError):
        await invoke_agent(Agent(name="risk", instructions="r", model=model), {}, parent_state=state,
                           network=risk_network())
    assert len(llm_server.chat_requests) == 1 and state.agent_calls == {}


# -- cycles through a suspended invocation ----------------------------------------------------


class HeldSpan:
    """A span that keeps what it is given, as a client holding the current task would."""

    def __init__(self):
        self.held = None

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return False


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "in-a-span"])
async def test_a_suspended_invocation_in_a_cycle_is_freed_by_the_collector(monkeypatch, traced):
    never = asyncio.get_running_loop().create_future()

    async def stuck(agent, messages):
        await never

    spans = []
    if traced:
        monkeypatch.setattr(invoke, "_brindle_trace",
                            SimpleNamespace(start_span=lambda **kw: spans.append(HeldSpan()) or spans[-1]))
    monkeypatch.setattr(invoke, "_runner_run", stuck)
    state = MultiAgentState()
    coro = invoke_agent(FakeAgent(), {}, parent_state=state, network=network())
    coro.send(None)
    state.agent_calls["pending"] = coro  # state -> invocation -> state
    if traced:
        spans[0].held = coro  # and span -> invocation -> span
    watched = [weakref.ref(state)] + [weakref.ref(span) for span in spans]
    del state, coro, spans
    gc.collect()
    assert [ref() for ref in watched] == [None] * len(watched)
