"""Tracing integrations: Brindle Trace run hooks and tracked runs, Application Insights."""

from __future__ import annotations

import asyncio
import inspect
import logging
import sys
import threading
from pathlib import Path

import openai
import pytest
from agents import Agent, OpenAIChatCompletionsModel, function_tool
from openai import AsyncOpenAI
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.util._once import Once

from support.llm_server import CHAT_PATH, tool_call
from zorvane.config.settings import get_config
from zorvane.utils import tracing

SUPPORT_DIR = Path(__file__).resolve().parents[1] / "support"
LOGGER = "zorvane.utils.tracing"
BRINDLE_MODULES = ("brindle_trace", "brindle_trace.integrations", "brindle_trace.integrations.openai_agents")
EXPORTER_MODULE = "azure.monitor.opentelemetry.exporter"
CONNECTION = "InstrumentationKey=00000000-0000-0000-0000-000000000001;IngestionEndpoint=https://example.invalid/"

MISSING_BRINDLE = "Brindle Trace not available. Install 'brindle-trace' for agent tracking: pip install brindle-trace"
MISSING_EXPORTER = (
    "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' "
    "for Application Insights support."
)
MISSING_OTEL = "OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support."


def messages(caplog, level=None):
    return [
        r.getMessage() for r in caplog.records
        if r.name == LOGGER and (level is None or r.levelno == level)
    ]


def drop_modules(prefix):
    for name in [n for n in sys.modules if n == prefix or n.startswith(prefix + ".")]:
        del sys.modules[name]


@pytest.fixture(autouse=True)
def no_hooks(monkeypatch, caplog):
    monkeypatch.setattr(tracing, "_BRINDLE_HOOKS", None)
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture
def brindle(monkeypatch):
    """The Brindle Trace stand-in, importable for this test only; its records start empty."""
    monkeypatch.syspath_prepend(str(SUPPORT_DIR))
    from brindle_trace.integrations import openai_agents

    openai_agents.reset()
    yield openai_agents
    openai_agents.reset()
    drop_modules("brindle_trace")


def remove_brindle(monkeypatch):
    """Make brindle_trace unimportable, as on a host that has not installed it."""
    for name in BRINDLE_MODULES:
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
async def loopback_client(llm_server):
    client = AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0)
    yield client
    await client.close()


@pytest.fixture
def make_agent(loopback_client):
    def make(name="Atendente", tools=()):
        model = OpenAIChatCompletionsModel(model=f"m-{name.lower()}", openai_client=loopback_client)
        return Agent(name=name, instructions="Ajude o cliente.", tools=list(tools), model=model)

    return make


# -- surface -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature",
    [
        ("configure_brindle_trace",
         "(tracer_token: 'Optional[str]' = None, namespace: 'Optional[str]' = None, "
         "inactivity_timeout: 'int' = 120, batch_size: 'int' = 1) -> 'bool'"),
        ("get_brindle_hooks", "() -> 'Optional[Any]'"),
        ("set_brindle_user", "(user_id: 'str') -> 'None'"),
        ("set_brindle_input", "(user_input: 'str') -> 'None'"),
        ("run_with_brindle_tracking", "(agent: 'Any', user_input: 'str', user_id: 'Optional[str]' = None) -> 'Any'"),
        ("configure_application_insights", "(connection_string: 'Optional[str]' = None) -> 'bool'"),
        ("configure_tracing", "(connection_string: 'Optional[str]' = None) -> 'bool'"),
    ],
)
def test_published_signatures(name, signature):
    assert str(inspect.signature(getattr(tracing, name))) == signature


def test_module_loads_without_the_optional_packages():
    assert tracing.logger.name == LOGGER
    assert tracing.get_config is get_config
    assert inspect.iscoroutinefunction(tracing.run_with_brindle_tracking)
    assert "brindle_trace" not in sys.modules


# -- Brindle Trace set-up ------------------------------------------------------


def test_no_token_disables_brindle(monkeypatch, caplog, brindle):
    monkeypatch.delenv("BRINDLE_TRACER_TOKEN", raising=False)
    assert tracing.configure_brindle_trace() is False
    assert tracing.get_brindle_hooks() is None
    assert brindle.BrindleRunHooks.instances == []
    assert messages(caplog) == ["No Brindle tracer token provided. Brindle Trace disabled."]
    assert messages(caplog, logging.DEBUG) == messages(caplog)


@pytest.mark.parametrize(
    "given, env, used",
    [(None, "env-token", "env-token"), ("", "env-token", "env-token"), ("arg-token", "env-token", "arg-token"),
     (" spaced ", None, " spaced ")],
)
def test_token_comes_from_the_argument_or_the_environment(monkeypatch, brindle, given, env, used):
    if env is None:
        monkeypatch.delenv("BRINDLE_TRACER_TOKEN", raising=False)
    else:
        monkeypatch.setenv("BRINDLE_TRACER_TOKEN", env)
    assert tracing.configure_brindle_trace(given) is True
    (hooks,) = brindle.BrindleRunHooks.instances
    assert hooks.tracer_token == used
    assert tracing.get_brindle_hooks() is hooks


@pytest.mark.parametrize("namespace, effective", [(None, "zorvane"), ("", "zorvane"), ("loja-centro", "loja-centro")])
def test_namespace_and_numbers_reach_the_hooks(caplog, brindle, namespace, effective):
    assert tracing.configure_brindle_trace("tok", namespace, 90.7, 5.0) is True
    (hooks,) = brindle.BrindleRunHooks.instances
    assert (hooks.namespace, hooks.inactivity_timeout, hooks.batch_size) == (effective, 90, 5)
    assert type(hooks.inactivity_timeout) is int and type(hooks.batch_size) is int
    assert messages(caplog, logging.INFO) == [f"Brindle Trace configured successfully (namespace: {effective})"]
    assert not any("tok" in m for m in messages(caplog))


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(inactivity_timeout="10"), "Argument 'inactivity_timeout' has incorrect type (expected int, got str)"),
        (dict(batch_size=None), "Argument 'batch_size' has incorrect type (expected int, got NoneType)"),
        (dict(tracer_token=b"tok"), "Argument 'tracer_token' has incorrect type (expected str, got bytes)"),
        (dict(namespace=["a"]), "Argument 'namespace' has incorrect type (expected str, got list)"),
    ],
)
def test_argument_types_are_checked_before_the_token(caplog, call, message):
    with pytest.raises(TypeError) as info:
        tracing.configure_brindle_trace(**call)
    assert str(info.value) == message
    assert messages(caplog) == []  # not even the "no token" line


def test_text_subclasses_are_refused():
    class Token(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'tracer_token' has incorrect type \(expected str, got Token\)$"):
        tracing.configure_brindle_trace(Token("tok"))


@pytest.mark.parametrize("failure", ["missing", "constructor"])
def test_failed_set_up_keeps_the_earlier_hooks(monkeypatch, caplog, brindle, failure):
    assert tracing.configure_brindle_trace("first-token") is True
    earlier = tracing.get_brindle_hooks()
    caplog.clear()
    if failure == "missing":
        remove_brindle(monkeypatch)
        expected = ("warning", MISSING_BRINDLE)
    else:
        brindle.BrindleRunHooks.construct_error = ValueError("token tok-secret-9 was revoked")
        expected = ("error", "Failed to configure Brindle Trace: token *** was revoked")

    assert tracing.configure_brindle_trace("tok-secret-9") is False
    assert tracing.get_brindle_hooks() is earlier
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname.lower(), record.getMessage()) == expected
    assert record.args in (None, ())  # finished text


def test_a_later_set_up_replaces_the_hooks(brindle):
    assert tracing.configure_brindle_trace("one") and tracing.configure_brindle_trace("two")
    first, second = brindle.BrindleRunHooks.instances
    assert tracing.get_brindle_hooks() is second and second.tracer_token == "two"


@pytest.mark.parametrize("configured", [False, True])
def test_user_setters(brindle, configured):
    if configured:
        tracing.configure_brindle_trace("tok")
    assert tracing.set_brindle_user("5511999990000") is None
    assert tracing.set_brindle_input(user_input="Quero remarcar") is None
    if configured:
        hooks = tracing.get_brindle_hooks()
        assert (hooks.user_ids, hooks.user_inputs) == (["5511999990000"], ["Quero remarcar"])
    for setter, param in ((tracing.set_brindle_user, "user_id"), (tracing.set_brindle_input, "user_input")):
        with pytest.raises(TypeError, match=f"^Argument '{param}' has incorrect type \\(expected str, got NoneType\\)$"):
            setter(None)


# -- tracked runs --------------------------------------------------------------


async def test_without_hooks_the_agent_runs_once_untracked(brindle, make_agent, llm_server):
    llm_server.script_chat("Olá! Como posso ajudar?")
    agent = make_agent()
    result = await tracing.run_with_brindle_tracking(agent, "oi", "5511999990000")
    assert result.final_output == "Olá! Como posso ajudar?"
    assert result.last_agent is agent
    assert len(llm_server.chat_requests) == 1
    assert brindle.BrindleRunHooks.tracked_runs == []


def test_user_input_must_be_text_at_the_call(make_agent):
    with pytest.raises(TypeError) as info:
        tracing.run_with_brindle_tracking(make_agent(), [{"role": "user", "content": "oi"}])
    assert str(info.value) == "Argument 'user_input' has incorrect type (expected str, got list)"


@pytest.mark.parametrize("user_id, recorded", [("5511999990000", ["5511999990000"]), (None, []), ("", [])])
async def test_tracked_run_hands_agent_text_and_hooks_to_the_library(brindle, make_agent, llm_server, user_id, recorded):
    tracing.configure_brindle_trace("tok")
    hooks = tracing.get_brindle_hooks()
    agent = make_agent()
    llm_server.script_chat("Claro!")

    result = await tracing.run_with_brindle_tracking(agent, "Posso trocar o produto?", user_id)

    assert result.final_output == "Claro!"
    assert brindle.BrindleRunHooks.tracked_runs == [(agent, "Posso trocar o produto?", hooks)]
    assert hooks.user_ids == recorded
    # The library's own hooks still see the run.
    assert ("agent_start", "Atendente") in hooks.events and ("agent_end", "Atendente") in hooks.events
    assert len(llm_server.chat_requests) == 1


async def test_hooks_still_serve_the_hosts_own_runs_after_a_tracked_run(brindle, make_agent, llm_server):
    from agents import Runner

    tracing.configure_brindle_trace("tok")
    hooks = tracing.get_brindle_hooks()
    await tracing.run_with_brindle_tracking(make_agent(), "oi")
    hooks.events.clear()

    llm_server.script_chat("Resposta do host")
    result = await Runner.run(make_agent("Vendas"), "quero comprar", hooks=hooks)
    assert result.final_output == "Resposta do host"
    assert ("agent_start", "Vendas") in hooks.events


async def upload_down(agent, user_input):
    raise RuntimeError("session upload failed")


@pytest.mark.parametrize("failure", ["library", "missing"])
async def test_failure_before_the_agent_started_runs_it_once_untracked(
    monkeypatch, caplog, brindle, make_agent, llm_server, failure
):
    tracing.configure_brindle_trace("tok")
    hooks = tracing.get_brindle_hooks()
    if failure == "library":
        brindle.BrindleRunHooks.before_run = upload_down
    else:
        remove_brindle(monkeypatch)
    llm_server.script_chat("Resposta sem rastreio")

    result = await tracing.run_with_brindle_tracking(make_agent(), "oi", "5511")

    assert result.final_output == "Resposta sem rastreio"
    assert len(llm_server.chat_requests) == 1
    assert hooks.events == []  # the fallback run is untracked
    (line,) = messages(caplog, logging.ERROR)
    assert line.startswith("Error running with Brindle tracking: ")
    if failure == "library":
        assert line == "Error running with Brindle tracking: session upload failed"


async def test_an_error_of_the_fallback_run_reaches_the_caller(brindle, make_agent, llm_server):
    tracing.configure_brindle_trace("tok")
    brindle.BrindleRunHooks.before_run = upload_down
    llm_server.fail_next(CHAT_PATH, 500, message="model unavailable")
    with pytest.raises(openai.InternalServerError, match="model unavailable"):
        await tracing.run_with_brindle_tracking(make_agent(), "oi")
    assert len(llm_server.chat_requests) == 1


async def test_failure_after_the_agent_started_is_not_run_again(caplog, brindle, make_agent, llm_server):
    tickets = []

    @function_tool
    def abrir_chamado(assunto: str) -> str:
        """Abre um chamado de suporte."""
        tickets.append(assunto)
        llm_server.fail_next(CHAT_PATH, 500, message="model overloaded")
        return "chamado 42 aberto"

    tracing.configure_brindle_trace("tok")
    llm_server.script_chat(tool_call("abrir_chamado", {"assunto": "entrega atrasada"}), "Chamado aberto.")

    with pytest.raises(openai.InternalServerError, match="model overloaded"):
        await tracing.run_with_brindle_tracking(make_agent(tools=[abrir_chamado]), "Minha entrega atrasou")

    assert tickets == ["entrega atrasada"]  # no second ticket
    assert len(llm_server.chat_requests) == 2
    assert llm_server.pending_chat_replies == 1
    (line,) = messages(caplog, logging.ERROR)
    assert line.startswith("Error running with Brindle tracking: ") and "model overloaded" in line


async def test_concurrent_runs_each_know_whether_their_own_agent_started(brindle, make_agent, llm_server):
    tracing.configure_brindle_trace("tok")
    hooks = tracing.get_brindle_hooks()
    started_elsewhere = make_agent("Vendas")
    failing = make_agent("Suporte")

    async def fail_once_the_other_run_started(agent, user_input):
        if agent is failing:
            while ("agent_start", "Vendas") not in hooks.events:
                await asyncio.sleep(0.005)
            raise RuntimeError("session upload failed")

    brindle.BrindleRunHooks.before_run = fail_once_the_other_run_started
    traced, fallback = await asyncio.wait_for(
        asyncio.gather(
            tracing.run_with_brindle_tracking(started_elsewhere, "quero comprar"),
            tracing.run_with_brindle_tracking(failing, "preciso de ajuda"),
        ),
        timeout=10,
    )
    assert traced.final_output == fallback.final_output == "ok"
    assert sorted(r.json["model"] for r in llm_server.chat_requests) == ["m-suporte", "m-vendas"]
    assert ("agent_start", "Suporte") not in hooks.events


async def test_cancellation_of_a_tracked_run_passes_through(caplog, brindle, make_agent, llm_server):
    tracing.configure_brindle_trace("tok")
    entered = asyncio.Event()

    async def hang(agent, user_input):
        entered.set()
        await asyncio.Event().wait()

    brindle.BrindleRunHooks.before_run = hang
    task = asyncio.ensure_future(tracing.run_with_brindle_tracking(make_agent(), "oi"))
    await asyncio.wait_for(entered.wait(), timeout=5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert llm_server.chat_requests == []
    assert messages(caplog, logging.ERROR) == []


async def test_a_hook_letting_stop_iteration_escape_fails_like_a_python_coroutine():
    def hook(*args):
        raise StopIteration("hook")

    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        await tracing._note_agent_start(hook, "context", "agent")
    assert isinstance(info.value.__cause__, StopIteration)


async def test_a_run_uses_the_hooks_configured_when_it_starts(brindle, make_agent, llm_server):
    tracing.configure_brindle_trace("one")
    tracing.configure_brindle_trace("two")
    await tracing.run_with_brindle_tracking(make_agent(), "oi")
    ((_, _, used),) = brindle.BrindleRunHooks.tracked_runs
    assert used is brindle.BrindleRunHooks.instances[1]


# -- Application Insights ----------------------------------------------------------


@pytest.fixture
def otel_global():
    """A process without a global tracer provider; whatever a test installs is shut down after it."""
    saved = (trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE)
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = None, Once()
    yield
    installed = trace._TRACER_PROVIDER
    if isinstance(installed, TracerProvider):
        installed.shutdown()
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = saved


@pytest.fixture
def exporter(monkeypatch, otel_global):
    """The Azure Monitor exporter stand-in, importable for this test only."""
    monkeypatch.syspath_prepend(str(SUPPORT_DIR))
    import azure.monitor.opentelemetry.exporter as module

    module.EXPORTERS.clear()
    yield module
    drop_modules("azure")


def batch_workers():
    return [t for t in threading.enumerate() if t.name == "OtelBatchSpanRecordProcessor" and t.is_alive()]


@pytest.mark.parametrize("given, configured", [(None, None), ("", None), (None, "")])
def test_no_connection_string_disables_tracing(caplog, otel_global, given, configured):
    get_config().application_insights_connection_string = configured
    assert tracing.configure_application_insights(given) is False
    assert messages(caplog) == ["No Application Insights connection string provided. Tracing disabled."]
    assert not isinstance(trace.get_tracer_provider(), TracerProvider)


def test_configuration_errors_reach_the_caller(monkeypatch):
    def broken():
        raise RuntimeError("settings file unreadable")

    monkeypatch.setattr(tracing, "get_config", broken)
    with pytest.raises(RuntimeError, match="settings file unreadable"):
        tracing.configure_application_insights(CONNECTION)


@pytest.mark.parametrize(
    "given, configured, used",
    [(CONNECTION, CONNECTION + "x", CONNECTION), (None, CONNECTION + "x", CONNECTION + "x"),
     ("", CONNECTION + "x", CONNECTION + "x")],
)
def test_spans_reach_the_azure_monitor_exporter(caplog, exporter, given, configured, used):
    get_config().application_insights_connection_string = configured
    assert tracing.configure_application_insights(given) is True

    (installed,) = exporter.EXPORTERS
    assert installed.connection_string == used
    provider = trace.get_tracer_provider()
    assert isinstance(provider, TracerProvider)
    with trace.get_tracer("zorvane.test").start_as_current_span("atendimento"):
        pass
    provider.force_flush()
    assert [span.name for span in installed.spans] == ["atendimento"]
    assert messages(caplog) == ["Application Insights tracing configured successfully."]


def test_a_second_set_up_reports_failure_and_leaves_nothing_running(caplog, exporter):
    assert tracing.configure_application_insights(CONNECTION) is True
    first_provider = trace.get_tracer_provider()
    workers = len(batch_workers())
    caplog.clear()

    assert tracing.configure_application_insights(CONNECTION) is False

    first, second = exporter.EXPORTERS
    assert trace.get_tracer_provider() is first_provider
    assert (first.shutdown_calls, second.shutdown_calls) == (0, 1)
    assert len(batch_workers()) == workers
    (line,) = messages(caplog, logging.WARNING)
    assert "already installed" in line
    assert messages(caplog, logging.INFO) == []


def test_missing_exporter(monkeypatch, caplog, otel_global):
    monkeypatch.setitem(sys.modules, EXPORTER_MODULE, None)
    assert tracing.configure_application_insights(CONNECTION) is False
    assert messages(caplog) == [MISSING_EXPORTER]
    assert not isinstance(trace.get_tracer_provider(), TracerProvider)


def test_missing_opentelemetry_sdk(monkeypatch, caplog, exporter):
    monkeypatch.setitem(sys.modules, "opentelemetry.sdk.trace", None)
    assert tracing.configure_application_insights(CONNECTION) is False
    assert messages(caplog) == [MISSING_OTEL]
    assert exporter.EXPORTERS == []


def test_exporter_errors_are_logged_without_the_connection_string(caplog, exporter):
    secret = "Endpoint=https://tenant.example.invalid/;Key=s3cr3t"
    assert tracing.configure_application_insights(secret) is False
    assert messages(caplog) == ["Failed to configure tracing: Invalid connection string: ***"]
    assert not isinstance(trace.get_tracer_provider(), TracerProvider)


@pytest.mark.parametrize("args", [(), (CONNECTION,)])
def test_configure_tracing_is_the_legacy_alias(monkeypatch, args):
    calls = []

    def recorder(*given):
        calls.append(given)
        return "result of the real set-up"

    monkeypatch.setattr(tracing, "configure_application_insights", recorder)
    assert tracing.configure_tracing(*args) == "result of the real set-up"
    assert calls == [args or (None,)]
