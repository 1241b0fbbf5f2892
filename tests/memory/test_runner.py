"""Memory turns on the real agents SDK against the loopback LLM server: user context,
identifiers, memory search and injection, routing hint, history window, pre-run hook,
turn limit, agent-switch hooks, last agent and saved turn; plus the per-turn helpers."""

from __future__ import annotations

import asyncio
import gc
import importlib
import inspect
import typing
import logging
import re
import sys
import warnings
import weakref
from pathlib import Path
from types import SimpleNamespace

import pytest
from agents import Agent, MaxTurnsExceeded, RunHooks, Runner
from pydantic import BaseModel

from support.llm_server import tool_call
from zorvane._history import HistoryWindow
from zorvane.memory import runner
from zorvane.memory.runner import run_with_memory
from zorvane.models import UserContext
from zorvane.network import AgentNetwork

LOGGER = "zorvane.memory.runner"
HEADER = "Memória relevante (conversas anteriores):"
HINT = ("[Roteamento] Agente ativo no turno anterior: Flow Agent. "
        "Mantenha esse agente a menos que a intencao do usuario tenha mudado claramente.")
BLOCK_WARNING_START = "AgentNetwork has memory_backend configured but memory_context_block_tag is unset."
USER = [{"role": "user", "content": "  Meu pedido 42 atrasou  "}]


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


@pytest.fixture
def agent():
    return Agent(name="Atendente", instructions="Ajude o cliente.")


class Store:
    """A host's memory store: answers searches with `memory`, records every call."""

    def __init__(self, memory="", search_error=None, save_error=None):
        self.memory, self.search_error, self.save_error = memory, search_error, save_error
        self.searches, self.saves = [], []

    async def search_async(self, query, **kw):
        self.searches.append((query, kw))
        if self.search_error:
            raise self.search_error
        return self.memory

    async def save_conversation_async(self, messages, **kw):
        self.saves.append((messages, kw))
        if self.save_error:
            raise self.save_error

    async def on_session_end(self, **kw):
        return None


def network(**attrs):
    """A network with the memory-block tag set, so the once-per-network warning stays out of the way."""
    attrs.setdefault("memory_context_block_tag", "long_term_memory")
    return AgentNetwork(**attrs)


def sent(llm_server, index=-1):
    """(role, content) of the messages of one chat request."""
    return [(m["role"], m.get("content")) for m in llm_server.chat_requests[index].messages]


# -- the whole road ------------------------------------------------------------------


async def test_a_turn_runs_the_whole_road(llm_server, run_config):
    specialist = Agent(name="Flow Agent", instructions="Conduza o fluxo.", handoff_description="Fluxos.")
    triage = Agent(name="Triage", instructions="Encaminhe.", handoffs=[specialist])
    switches, hook_inputs = [], []
    store = Store(memory="  Cliente prefere e-mail.  ")

    def pre_run(messages):
        hook_inputs.append(list(messages))
        return messages + [{"role": "user", "content": "(canal: whatsapp)"}]

    net = network(
        profiles=lambda msgs: UserContext(user_id="u-42", role="vip"),
        session_id_factory=lambda n, msgs: "  conv-7 ",
        sticky_agent_hint=True,
        last_agent_name="Flow Agent",
        history_window=HistoryWindow(max_messages=1, on_agent_switch=lambda a, b: switches.append((a, b))),
        pre_run_hook=pre_run,
        memory_backend=store,
    )
    messages = [{"role": "user", "content": "Olá"}, {"role": "assistant", "content": "Oi!"}] + USER
    before = list(messages)
    injection = [{"role": "system", "content": "Cliente autenticado."}]
    llm_server.script_chat(tool_call("transfer_to_flow_agent", {}, call_id="h1"), "Vou verificar o pedido 42.")

    result = await run_with_memory(net, triage, messages, run_config=run_config, memory_limit=5.9,
                                   memory_threshold=1, context_injection=injection)

    assert result.final_output == "Vou verificar o pedido 42."
    assert messages == before  # the caller's list is never changed
    # Search: the stripped last user message, the context's user and the factory's key.
    assert store.searches == [("Meu pedido 42 atrasou", {"user_id": "u-42", "session_id": "conv-7",
                                                         "method": "graph", "limit": 5, "threshold": 1.0})]
    assert type(store.searches[0][1]["threshold"]) is float
    # Front to back: injection, then what the window kept of [hint, memory block, messages].
    memory_block = ("system", HEADER + "\nCliente prefere e-mail.")
    assert [tuple(m.values()) for m in hook_inputs[0]] == [
        ("system", "Cliente autenticado."), ("system", HINT), memory_block, ("user", USER[0]["content"])]
    assert sent(llm_server, 0) == [
        ("system", "Encaminhe."), ("system", "Cliente autenticado."), ("system", HINT), memory_block,
        ("user", USER[0]["content"]), ("user", "(canal: whatsapp)")]
    # The handoff went to the window's callback; the specialist answered last.
    assert switches == [("Triage", "Flow Agent")]
    assert net.last_agent_name == "Flow Agent"
    # The saved turn: the caller's messages (not the window's cut) and the reply.
    assert store.saves == [(before + [{"role": "assistant", "content": "Vou verificar o pedido 42."}],
                            {"user_id": "u-42", "session_id": "conv-7"})]


async def test_without_memory_or_loader_the_agent_runs_on_a_copy(llm_server, run_config, agent):
    net = SimpleNamespace()
    messages = list(USER)
    result = await run_with_memory(net, agent, messages, run_config=run_config)
    assert result.final_output == "ok"
    assert sent(llm_server) == [("system", "Ajude o cliente."), ("user", USER[0]["content"])]
    assert net.last_agent_name == "Atendente" and messages == USER
    assert not hasattr(net, "loaded_user_context")


async def test_the_default_turn_limit_bounds_the_run(llm_server, run_config, monkeypatch):
    specialist = Agent(name="Flow Agent", instructions="Conduza.")
    triage = Agent(name="Triage", instructions="Encaminhe.", handoffs=[specialist])
    monkeypatch.setenv("ZORVANE_HOPLIMIT", "1")
    llm_server.script_chat(tool_call("transfer_to_flow_agent", {}, call_id="h1"), "nunca")
    with pytest.raises(MaxTurnsExceeded):
        await run_with_memory(SimpleNamespace(), triage, list(USER), run_config=run_config)


async def test_a_structured_reply_is_saved_as_the_object(llm_server, run_config):
    class Verdict(BaseModel):
        ok: bool

    store = Store()
    llm_server.script_chat('{"ok": true}')
    structured = Agent(name="Juiz", instructions="Julgue.", output_type=Verdict)
    await run_with_memory(network(), structured, list(USER), memory_backend=store, user_id="u", run_config=run_config)
    assert store.saves[0][0][-1] == {"role": "assistant", "content": Verdict(ok=True)}


@pytest.mark.parametrize(
    ("result", "saved_reply", "last_agent_name"),
    [
        (SimpleNamespace(final_output=None, last_agent=SimpleNamespace()), "", None),
        (SimpleNamespace(final_output="", last_agent=None), "", "antes"),
        (SimpleNamespace(), "", "antes"),
    ],
    ids=["no-output-nameless-agent", "empty-output-no-agent", "bare-result"],
)
async def test_odd_run_results(monkeypatch, result, saved_reply, last_agent_name):
    async def fake_run(agent, messages, **kw):
        return result

    monkeypatch.setattr(Runner, "run", fake_run)
    store, net = Store(), network(last_agent_name="antes")
    assert await run_with_memory(net, None, list(USER), memory_backend=store, user_id="u") is result
    assert store.saves[0][0][-1] == {"role": "assistant", "content": saved_reply}
    assert net.last_agent_name == last_agent_name


# -- the user's context and the identifiers ------------------------------------------


async def test_a_loader_finding_nothing_keeps_the_earlier_context(llm_server, run_config, agent):
    found = iter([UserContext(user_id="u-1"), None])
    store = Store(memory="x")
    net = network(profiles=lambda msgs: next(found), memory_backend=store)
    await run_with_memory(net, agent, list(USER), run_config=run_config)
    first = net.loaded_user_context
    await run_with_memory(net, agent, [{"role": "user", "content": "e agora?"}], run_config=run_config)
    assert net.loaded_user_context is first
    assert [kw["user_id"] for _, kw in store.searches] == ["u-1", "u-1"]


async def test_an_async_loader_is_awaited(llm_server, run_config, agent):
    async def load(messages):
        await asyncio.sleep(0)
        return UserContext(user_id="u-async")

    net = network(profiles=load)
    await run_with_memory(net, agent, list(USER), run_config=run_config)
    assert net.loaded_user_context == UserContext(user_id="u-async")


def raising_loader(messages):
    raise KeyError("telefone")


class Frozen:
    __slots__ = ("profiles",)

    def __init__(self, profiles):
        self.profiles = profiles


def interpreter_message(operation):
    """The interpreter's own text for the error of *operation* (its wording varies between versions)."""
    try:
        operation()
    except Exception as error:
        return str(error)
    raise AssertionError("the operation did not fail")


@pytest.mark.parametrize(
    ("make_network", "logged"),
    [
        (lambda: network(profiles=raising_loader), "'telefone'"),
        (lambda: network(profiles="não chamável"), "'str' object is not callable"),
        (lambda: Frozen(lambda msgs: UserContext(user_id="u")),
         interpreter_message(lambda: setattr(Frozen(None), "loaded_user_context", None))),
    ],
    ids=["raises", "not-callable", "context-cannot-be-set"],
)
async def test_a_failing_loader_is_a_warning_and_the_turn_goes_on(llm_server, run_config, agent, caplog,
                                                                  make_network, logged):
    result = await run_with_memory(make_network(), agent, list(USER), run_config=run_config)
    assert result.final_output == "ok"
    assert warnings_logged(caplog) == [f"profiles failed (continuing without user context): {logged}"]


MISMATCH = "user_id deve ser o mesmo do UserContext; não informe user_id em dois lugares ou use o mesmo valor."
SOURCES = ("session_id deve vir de uma única fonte: use apenas o parâmetro session_id ou apenas "
           "session_id_factory, com o mesmo valor.")
SESSION_USER = ("Toda sessão deve estar associada a um usuário. Informe user_id ou garanta que o profiles "
                "retorne um UserContext com user_id preenchido.")
MEMORY_USER = ("Memória exige identificação do usuário para isolar conversas. Passe user_id ou garanta que o "
               "profiles retorne um UserContext com user_id preenchido.")


@pytest.mark.parametrize(
    ("context_user", "net_factory", "kwargs", "outcome"),
    [
        ("42", None, {"user_id": "42"}, ("42", None)),
        ("42", None, {}, ("42", None)),
        ("42", None, {"user_id": " 42"}, ValueError(MISMATCH)),
        ("42", None, {"user_id": ""}, ValueError(MISMATCH)),
        ("   ", None, {}, ValueError(MEMORY_USER)),
        (42, None, {"user_id": "42"}, TypeError("expected str, got int")),
        ("u", lambda n, m: "conv-1", {"session_id": "  conv-1 "}, ("u", "conv-1")),
        ("u", lambda n, m: "conv-1", {"session_id": "conv-2"}, ValueError(SOURCES)),
        ("u", None, {"session_id": "   "}, ("u", None)),
        ("u", lambda n, m: "da-rede", {"session_id_factory": lambda n, m: pytest.fail("asked")},
         ("u", "da-rede")),
        ("u", lambda n, m: "  ", {"session_id_factory": lambda n, m: " do-arg "}, ("u", "do-arg")),
        ("u", "não chamável", {"session_id_factory": lambda n, m: None}, ("u", None)),
        ("u", lambda n, m: 5, {}, TypeError("Argument 'session_id_factory' has incorrect type")),
    ],
    ids=["same", "adopted", "leading-space", "empty-argument", "blank-context", "int-context",
         "normalised-agree", "two-keys", "blank-key", "network-factory-first", "argument-factory-fallback",
         "network-factory-not-callable", "factory-not-text"],
)
async def test_user_and_session_are_reconciled(llm_server, run_config, agent, context_user, net_factory, kwargs,
                                               outcome):
    store = Store(memory="m")
    net = network(loaded_user_context=UserContext(user_id=context_user), session_id_factory=net_factory)
    call = run_with_memory(net, agent, list(USER), memory_backend=store, run_config=run_config, **kwargs)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=re.escape(str(outcome))):
            await call
        assert store.searches == [] and llm_server.chat_requests == []
    else:
        await call
        user_id, session_id = outcome
        assert store.searches[0][1]["user_id"] == user_id and store.searches[0][1]["session_id"] == session_id
        assert store.saves[0][1] == {"user_id": user_id, "session_id": session_id}


async def test_a_session_needs_a_user_even_without_memory(llm_server, run_config, agent):
    with pytest.raises(ValueError, match=SESSION_USER):
        await run_with_memory(network(), agent, list(USER), session_id="conv-1", run_config=run_config)
    assert llm_server.chat_requests == []


# -- memory search and injection -------------------------------------------------------


@pytest.mark.parametrize("memory", ["", "   \n "])
async def test_an_empty_memory_injects_nothing_and_reads_no_limit(llm_server, run_config, agent, monkeypatch,
                                                                  memory):
    monkeypatch.setenv("ZORVANE_MEMORY_MAX_CHARS", "não é número")
    store = Store(memory=memory)
    await run_with_memory(network(), agent, list(USER), memory_backend=store, user_id="u", run_config=run_config)
    assert sent(llm_server) == [("system", "Ajude o cliente."), ("user", USER[0]["content"])]
    assert len(store.saves) == 1


async def test_no_text_in_the_last_user_message_means_no_search(llm_server, run_config, agent):
    store = Store(memory="m")
    messages = [{"role": "user", "content": "texto antigo"},
                {"role": "user", "content": [{"type": "input_text", "text": "partes"}]}]
    await run_with_memory(network(), agent, messages, memory_backend=store, user_id="u", run_config=run_config)
    assert store.searches == [] and len(store.saves) == 1


@pytest.mark.parametrize(
    ("env", "size", "kept", "truncated"),
    [
        (None, 10000, 8000, (10000, 8000)),
        (None, 8000, 8000, None),
        ("  500 ", 600, 500, (600, 500)),
        ("0", 10, 0, (10, 0)),
    ],
    ids=["default-cut", "exactly-the-limit", "env-with-blanks", "zero"],
)
async def test_the_memory_block_is_bounded(llm_server, run_config, agent, monkeypatch, caplog, env, size, kept,
                                           truncated):
    if env is not None:
        monkeypatch.setenv("ZORVANE_MEMORY_MAX_CHARS", env)
    store = Store(memory="\n" + "a" * size + "  ")
    await run_with_memory(network(), agent, list(USER), memory_backend=store, user_id="u", run_config=run_config)
    assert sent(llm_server)[1] == ("system", HEADER + "\n" + "a" * kept)
    expected = [f"Memory context truncated from {truncated[0]} to {truncated[1]} chars"] if truncated else []
    assert warnings_logged(caplog) == expected


@pytest.mark.parametrize(
    ("env", "message"),
    [
        ("abc", "invalid literal for int() with base 10: 'abc'"),
        ("", "invalid literal for int() with base 10: ''"),
        ("12.5", "invalid literal for int() with base 10: '12.5'"),
        (" -5 ", "ZORVANE_MEMORY_MAX_CHARS must be a non-negative integer, got ' -5 '"),
    ],
)
async def test_a_malformed_or_negative_limit_stops_a_turn_with_memory(llm_server, run_config, agent, monkeypatch,
                                                                       env, message):
    monkeypatch.setenv("ZORVANE_MEMORY_MAX_CHARS", env)
    store = Store(memory="algo")
    with pytest.raises(ValueError, match=re.escape(message)):
        await run_with_memory(network(), agent, list(USER), memory_backend=store, user_id="u",
                              run_config=run_config)
    assert llm_server.chat_requests == [] and store.saves == []


async def test_hint_memory_and_injection_are_ordered_around_the_window(llm_server, run_config, agent):
    store = Store(memory="lembrança")
    net = network(sticky_agent_hint=True, last_agent_name=" Flow Agent ", memory_backend=store,
                  history_window=HistoryWindow(max_messages=0))
    injection = [{"role": "system", "content": "injetado"}]
    await run_with_memory(net, agent, list(USER), user_id="u", context_injection=injection,
                          run_config=run_config)
    # The window keeps the leading system messages and none of the others.
    assert sent(llm_server, 0)[1:] == [("system", "injetado"), ("system", HINT),
                                       ("system", HEADER + "\nlembrança")]
    assert store.saves[0][0] == USER + [{"role": "assistant", "content": "ok"}]


@pytest.mark.parametrize(
    ("strict", "failure"),
    [(False, "search"), (True, "search"), (False, "save"), (True, "save")],
)
async def test_memory_failures_warn_or_raise_under_strict(llm_server, run_config, agent, caplog, strict, failure):
    error = ConnectionError("memória fora do ar")
    store = Store(memory="m", **{f"{failure}_error": error})
    net = network(last_agent_name=None)
    call = run_with_memory(net, agent, list(USER), memory_backend=store, user_id="u", strict_memory=strict,
                           run_config=run_config)
    if strict:
        with pytest.raises(ConnectionError) as info:
            await call
        assert info.value is error
        # A failed search stops the turn before the run; a failed save comes after it.
        assert len(llm_server.chat_requests) == (0 if failure == "search" else 1)
        assert net.last_agent_name == (None if failure == "search" else "Atendente")
        assert warnings_logged(caplog) == []
    else:
        assert (await call).final_output == "ok"
        line = "Memory search failed" if failure == "search" else "Memory save_conversation failed"
        assert warnings_logged(caplog) == [f"{line}: memória fora do ar"]
        assert len(store.saves) == 1


async def test_a_cancelled_search_is_not_swallowed(caplog, agent):
    store = Store(search_error=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await run_with_memory(network(), agent, list(USER), memory_backend=store, user_id="u", strict_memory=False)
    assert warnings_logged(caplog) == [] and store.saves == []


class Suspend:
    """An awaitable that stays suspended: the turn waits inside it."""

    def __await__(self):
        yield None


class PendingStore(Store):
    def search_async(self, query, **kw):
        return Suspend()


async def pending_loader(messages):
    await Suspend()


@pytest.mark.parametrize(("attrs", "kwargs"), [
    ({}, {"memory_backend": PendingStore(), "user_id": "u"}),
    ({"profiles": pending_loader}, {}),
], ids=["in the search", "in the loader"])
def test_a_network_referring_to_its_suspended_turn_is_collected(attrs, kwargs):
    class Net(AgentNetwork):
        pass

    def garbage():
        net = Net(memory_context_block_tag="long_term_memory", **attrs)
        turn = run_with_memory(net, None, list(USER), **kwargs)
        net.turn = turn  # the network refers back to the turn that holds it
        turn.send(None)
        return [weakref.ref(turn), weakref.ref(net)]

    refs = garbage()
    gc.collect()
    assert [ref() for ref in refs] == [None, None]
def test_a_suspended_turn_in_a_reference_cycle_is_collected(agent):
    # The host keeps its pending turn on the network the turn works on.
    loop = asyncio.new_event_loop()
    pending = loop.create_future()

    async def load(messages):
        return await pending

    def garbage():
        net = network(profiles=load)
        turn = run_with_memory(net, agent, list(USER))
        turn.send(None)  # suspended in the loader
        net.turn = turn
        return weakref.ref(net)

    net = garbage()
    gc.collect()
    loop.close()
    assert net() is None


async def test_memories_saved_through_the_service_come_back_next_turn(llm_server, run_config, agent,
                                                                       monkeypatch):
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parents[1] / "support"))
    try:
        from zorvane.memory.backend import create_qelt_backend

        net = network(memory_backend=create_qelt_backend("k"))
        await run_with_memory(net, agent, list(USER), user_id="u-1", run_config=run_config)
        await run_with_memory(net, agent, [{"role": "user", "content": "e o pedido 42?"}], user_id="u-1",
                              run_config=run_config)
        assert sent(llm_server)[1] == ("system", HEADER + "\n" + ("- " + USER[0]["content"]).strip())
    finally:
        for name in [n for n in sys.modules if n == "qeltmemory" or n.startswith("qeltmemory.")]:
            del sys.modules[name]


# -- the outside steps -------------------------------------------------------------------


async def none_step(network, messages):
    return None


async def tuple_step(network, messages):
    return tuple(messages)


@pytest.mark.parametrize(
    ("module", "name", "step", "message"),
    [
        ("zorvane._history", "apply_history_window", none_step, "apply_history_window must return a list "
                                                                "(expected list, got NoneType)"),
        ("zorvane.network", "apply_pre_run_hook", none_step, "apply_pre_run_hook must return a list "
                                                             "(expected list, got NoneType)"),
        ("zorvane.network", "apply_pre_run_hook", tuple_step, "(expected list, got tuple)"),
    ],
    ids=["window-none", "hook-none", "hook-tuple"],
)
async def test_a_window_or_hook_must_yield_a_list(llm_server, run_config, agent, monkeypatch, module, name, step,
                                                  message):
    monkeypatch.setattr(importlib.import_module(module), name, step)
    store = Store(memory="m")
    with pytest.raises(TypeError) as info:
        await run_with_memory(network(), agent, list(USER), memory_backend=store, user_id="u",
                              run_config=run_config)
    assert message in str(info.value)
    assert llm_server.chat_requests == [] and store.saves == []


async def test_an_async_pre_run_hook_is_awaited(llm_server, run_config, agent):
    async def hook(messages):
        return [{"role": "user", "content": "reescrito"}]

    await run_with_memory(network(pre_run_hook=hook), agent, list(USER), run_config=run_config)
    assert sent(llm_server)[1:] == [("user", "reescrito")]


# -- arguments ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((None, None, tuple(USER)), {}, "Argument 'messages' has incorrect type (expected list, got tuple)"),
        ((None, None, USER), {"search_method": None}, "Argument 'search_method' has incorrect type"),
        ((None, None, USER), {"context_injection": ()}, "Argument 'context_injection' has incorrect type"),
        ((None, None, USER), {"memory_limit": "5"}, "Argument 'memory_limit' has incorrect type (expected int, "
                                                     "got str)"),
        ((None, None, USER), {"memory_threshold": "alto"}, "Argument 'memory_threshold' has incorrect type"),
        ((None, None, USER), {"memory_header": None}, "Argument 'memory_header' has incorrect type"),
        ((None, None, USER), {"user_id": 42}, "Argument 'user_id' has incorrect type (expected str, got int)"),
        ((None, None, USER, None), {}, "takes 3 positional arguments but 4 were given"),
        ((None, None), {}, "missing 1 required positional argument: 'messages'"),
        ((None, None, USER), {"memoria": 1}, "got an unexpected keyword argument 'memoria'"),
        # Conversions are checked before exact types.
        ((None, None, ()), {"memory_limit": None}, "Argument 'memory_limit' has incorrect type"),
    ],
)
def test_arguments_are_checked_at_the_call(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        run_with_memory(*args, **kwargs)  # no coroutine comes into being
    assert message in str(info.value)


def test_the_signature_is_readable():
    assert inspect.iscoroutinefunction(run_with_memory)
    assert run_with_memory.__kwdefaults__["memory_header"] == HEADER
    assert run_with_memory.__kwdefaults__["search_method"] == "graph"
    assert inspect.signature(run_with_memory).parameters["network"].annotation == "_NetworkLike"
    assert typing.get_type_hints(run_with_memory)["network"] is runner._NetworkLike
    assert isinstance(SimpleNamespace(profiles=None, loaded_user_context=None, last_agent_name=None),
                      runner._NetworkLike)
    assert not isinstance(SimpleNamespace(profiles=None), runner._NetworkLike)


@pytest.mark.parametrize(
    ("messages", "expected"),
    [
        ([{"role": "user", "content": " a "}, {"role": "assistant", "content": "b"}], "a"),
        ([{"role": "user", "content": "a"}, {"role": "user", "content": None}], ""),
        ([{"role": "User", "content": "a"}], ""),
        ([], ""),
    ],
)
def test_last_user_message(messages, expected):
    assert runner._last_user_message(messages) == expected


# -- run hooks ------------------------------------------------------------------------------


class NotAWindow:
    on_agent_switch = staticmethod(print)


@pytest.mark.parametrize(
    "net",
    [SimpleNamespace(), SimpleNamespace(history_window=None), SimpleNamespace(history_window=NotAWindow()),
     SimpleNamespace(history_window=HistoryWindow()), SimpleNamespace(history_window=HistoryWindow(
         on_agent_switch="texto"))],
    ids=["absent", "none", "not-a-window", "no-callback", "not-callable"],
)
def test_no_hooks_without_a_callable_switch_callback(net):
    assert runner._build_run_hooks(net) is None


def test_each_call_derives_a_new_hooks_class():
    net = SimpleNamespace(history_window=HistoryWindow(on_agent_switch=print))
    first, second = runner._build_run_hooks(net), runner._build_run_hooks(net)
    assert type(first) is not type(second)
    assert isinstance(first, RunHooks.__origin__)
    assert type(first).__qualname__ == "_build_run_hooks.<locals>._OnAgentSwitchHooks"
    assert type(first).__module__ == "zorvane.memory.runner" and type(first).__doc__ is None
    assert inspect.iscoroutinefunction(type(first).on_handoff)


def test_a_network_keeping_hooks_whose_callback_refers_to_it_is_collected():
    class Net:
        pass

    def garbage():
        net = Net()
        net.history_window = HistoryWindow(on_agent_switch=lambda prev, nxt: net)
        net.hooks = runner._build_run_hooks(net)
        return weakref.ref(net)

    ref = garbage()
    gc.collect()
    assert ref() is None
def test_hooks_whose_callback_keeps_them_are_collected():
    class Switchboard:
        def switched(self, prev, nxt):
            pass

    def garbage():
        board = Switchboard()
        window = HistoryWindow(on_agent_switch=board.switched)
        board.hooks = runner._build_run_hooks(SimpleNamespace(history_window=window))
        return weakref.ref(board)

    board = garbage()
    gc.collect()
    assert board() is None


async def failing_later(prev, nxt):
    raise ValueError("depois")


@pytest.mark.parametrize(
    ("callback_kind", "warning"),
    [("plain", None), ("async", None), ("raises", "antes"), ("fails-awaited", "depois")],
)
async def test_on_handoff_forwards_the_names(caplog, callback_kind, warning):
    calls = []

    def plain(prev, nxt):
        calls.append((prev, nxt))
        return "ignored"

    async def later(prev, nxt):
        await asyncio.sleep(0)
        calls.append((prev, nxt))

    def raises(prev, nxt):
        raise ValueError("antes")

    callback = {"plain": plain, "async": later, "raises": raises, "fails-awaited": failing_later}[callback_kind]
    hooks = runner._build_run_hooks(SimpleNamespace(history_window=HistoryWindow(on_agent_switch=callback)))
    assert await hooks.on_handoff(None, SimpleNamespace(name="Triage"), SimpleNamespace(name="Flow")) is None
    assert await hooks.on_handoff(context=None, from_agent=SimpleNamespace(name=None),
                                  to_agent=SimpleNamespace()) is None
    if warning is None:
        assert calls == [("Triage", "Flow"), ("", "")]
    else:
        assert warnings_logged(caplog) == [f"history_window.on_agent_switch raised {warning}; continuing."] * 2


# -- routing hint ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sticky", "last", "hint"),
    [
        (True, "  Flow Agent ", HINT),
        (1, "knowledge_agent", HINT.replace("Flow Agent", "knowledge_agent")),
        (True, "Atriage", HINT.replace("Flow Agent", "Atriage")),
        (True, "Triage", None),
        (True, " triage_agent ", None),
        (True, "Triage Agent", None),
        (True, "triagem", None),
        (True, None, None),
        (True, "   ", None),
        (True, 7, None),
        (False, "Flow Agent", None),
        (0, "Flow Agent", None),
        ("", "Flow Agent", None),
    ],
)
def test_routing_hint(sticky, last, hint):
    assert runner._build_sticky_agent_hint(SimpleNamespace(sticky_agent_hint=sticky, last_agent_name=last)) == hint


def test_no_hint_for_a_network_without_the_switch():
    assert runner._build_sticky_agent_hint(SimpleNamespace(last_agent_name="Flow Agent")) is None


# -- memory-block warning ----------------------------------------------------------------------


def block_warnings(record):
    return [w for w in record if str(w.message).startswith(BLOCK_WARNING_START)]


def test_the_memory_block_warning_fires_once_per_network(monkeypatch):
    first, second = SimpleNamespace(), SimpleNamespace()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        for net in (first, first, second):
            runner._maybe_warn_memory_block_missing(net, object())
    assert len(block_warnings(record)) == 2
    assert record[0].category is UserWarning and record[0].filename == __file__
    assert first._warned_memory_block_missing is True


@pytest.mark.parametrize(
    ("net", "env", "warns", "marked"),
    [
        (SimpleNamespace(memory_context_block_tag="long_term_memory"), None, False, False),
        (SimpleNamespace(memory_context_block_tag=""), None, True, True),
        (SimpleNamespace(_warned_memory_block_missing=True), None, False, True),
        (SimpleNamespace(), "1", False, True),
        (SimpleNamespace(), " 1", True, True),
        (SimpleNamespace(), "true", True, True),
        (SimpleNamespace(), "01", True, True),
    ],
    ids=["tag", "empty-tag", "already-marked", "silenced", "blank-one", "true", "01"],
)
def test_memory_block_warning_switches(monkeypatch, net, env, warns, marked):
    if env is not None:
        monkeypatch.setenv("ZORVANE_SILENCE_MEMORY_BLOCK_WARN", env)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        runner._maybe_warn_memory_block_missing(net, object())
    assert bool(block_warnings(record)) is warns
    assert getattr(net, "_warned_memory_block_missing", False) is marked


def test_no_backend_reads_nothing():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    runner._maybe_warn_memory_block_missing(Untouchable(), None)


def test_a_network_refusing_the_mark_warns_every_time():
    class Closed:
        __slots__ = ()

    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        runner._maybe_warn_memory_block_missing(Closed(), object())
        runner._maybe_warn_memory_block_missing(Closed(), object())
    assert len(block_warnings(record)) == 2


def test_warnings_as_errors_raise_and_leave_the_network_unmarked():
    net = SimpleNamespace()
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="memory_context_block_tag is unset"):
            runner._maybe_warn_memory_block_missing(net, object())
    assert not hasattr(net, "_warned_memory_block_missing")


async def test_a_turn_warns_before_the_identity_checks(agent):
    net = AgentNetwork()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="Memória exige"):
            await run_with_memory(net, agent, list(USER), memory_backend=Store())
        with pytest.raises(ValueError, match="Memória exige"):
            await run_with_memory(net, agent, list(USER), memory_backend=Store())
    found = block_warnings(record)
    assert len(found) == 1 and found[0].filename == __file__


# -- end of a session ---------------------------------------------------------------------------


class HookStore:
    def __init__(self, hook):
        self.on_session_end = hook


@pytest.mark.parametrize(
    "net", [None, SimpleNamespace(), SimpleNamespace(memory_backend=None)], ids=["none", "absent", "attr-none"])
async def test_end_session_without_a_store_does_nothing(caplog, net):
    assert await runner.end_session(net, session_id="conv-abc") is None
    assert warnings_logged(caplog) == []


async def test_end_session_hands_the_hook_exactly_its_keywords():
    calls = []

    async def hook(*args, **kw):
        calls.append((args, kw))

    net_store, arg_store = HookStore(hook), HookStore(lambda **kw: pytest.fail("network store used"))
    turns = [{"role": "user", "content": "tchau"}]
    await runner.end_session(SimpleNamespace(memory_backend=net_store), session_id="conv-abc")
    await runner.end_session(SimpleNamespace(memory_backend=arg_store), session_id="  ", user_id="u", turns=turns,
                             memory_backend=net_store)
    assert calls == [((), {"session_id": "conv-abc", "user_id": None, "turns": None}),
                     ((), {"session_id": "  ", "user_id": "u", "turns": turns})]
    assert list(calls[0][1]) == ["session_id", "user_id", "turns"] and calls[1][1]["turns"] is turns


async def failing_hook(**kw):
    raise RuntimeError("consolidação falhou")


@pytest.mark.parametrize(
    ("store", "warning"),
    [
        (SimpleNamespace(), None),
        (HookStore("não chamável"), None),
        (HookStore(failing_hook), "consolidação falhou"),
        (HookStore(lambda **kw: None), "object NoneType can't be used in 'await' expression"),
    ],
    ids=["no-hook", "not-callable", "raises", "plain-function"],
)
async def test_end_session_never_raises(caplog, store, warning):
    assert await runner.end_session(None, session_id="s", memory_backend=store) is None
    assert warnings_logged(caplog) == ([f"memory_backend.on_session_end failed: {warning}"] if warning else [])


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((None,), {}, "missing 1 required keyword-only argument: 'session_id'"),
        ((None,), {"session_id": None}, "Argument 'session_id' has incorrect type (expected str, got NoneType)"),
        ((None,), {"session_id": 7}, "Argument 'session_id' has incorrect type"),
        ((None, "s"), {}, "takes 1 positional argument but 2 were given"),
        ((None,), {"session_id": "s", "turns": ()}, "Argument 'turns' has incorrect type (expected list, got tuple)"),
        ((None,), {"session_id": "s", "user_id": 1}, "Argument 'user_id' has incorrect type"),
    ],
)
def test_end_session_checks_at_the_call(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        runner.end_session(*args, **kwargs)
    assert message in str(info.value)


# -- turns with history ---------------------------------------------------------------------------


async def test_history_threads_run_items_and_saves_only_the_new_turn(llm_server, run_config):
    from agents import function_tool

    @function_tool
    def buscar_pedido(numero: str) -> str:
        """Situação de um pedido."""
        return f"pedido {numero}: enviado em 12/03"

    agent = Agent(name="Atendente", instructions="Ajude.", tools=[buscar_pedido])
    store = Store(memory="lembrança")
    net = network(memory_backend=store, sticky_agent_hint=True)
    first = [{"role": "user", "content": "Cadê o pedido 42?"}]
    llm_server.script_chat(tool_call("buscar_pedido", {"numero": "42"}, call_id="c1"), "Foi enviado em 12/03.")

    result, history = await runner.run_with_history(net, agent, first, user_id="u-1", session_id="conv-abc",
                                                    run_config=run_config)

    assert result.final_output == "Foi enviado em 12/03."
    assert history[0] is first[0]
    items = history[1:]
    assert [item.get("type") for item in items] == ["function_call", "function_call_output", "message"]
    assert items[1]["output"] == "pedido 42: enviado em 12/03"

    second = [{"role": "user", "content": "E a nota fiscal?"}]
    snapshot = list(history)
    result2, history2 = await runner.run_with_history(net, agent, second, history=history, user_id="u-1",
                                                      session_id="conv-abc", run_config=run_config)

    assert history == snapshot and second == [{"role": "user", "content": "E a nota fiscal?"}]
    assert history2[: len(history)] == history and history2[len(history)] is second[0]
    assert len(history2) == len(history) + 2  # the new message and the reply
    # The second run replays the tool's answer, behind the hint and the memory block.
    replay = sent(llm_server)
    assert replay[1][0] == "system" and replay[1][1].startswith("[Roteamento]")
    assert replay[2] == ("system", HEADER + "\nlembrança")
    assert ("tool", "pedido 42: enviado em 12/03") in replay
    assert replay[-1] == ("user", "E a nota fiscal?")
    assert not any(m.get("role") == "system" for m in history2 if isinstance(m, dict) and "role" in m)
    # Each turn is saved once: its own messages and reply, not the replayed history again.
    assert [saved for saved, _ in store.saves] == [
        first + [{"role": "assistant", "content": "Foi enviado em 12/03."}],
        second + [{"role": "assistant", "content": "ok"}],
    ]
    assert store.searches[1][0] == "E a nota fiscal?"


async def test_history_hands_run_with_memory_the_full_input(monkeypatch):
    received = []
    items = [SimpleNamespace(to_input_item=lambda: {"type": "x", "n": 1})]

    async def fake(network, agent, messages, **kw):
        received.append((messages, kw))
        return SimpleNamespace(new_items=items)

    monkeypatch.setattr(runner, "run_with_memory", fake)
    old, new = [{"role": "user", "content": "a"}], [{"role": "user", "content": "b"}]
    result, history = await runner.run_with_history("net", "agent", new, history=old, user_id="u", session_id="s")
    assert received == [(old + new, {"user_id": "u", "session_id": "s"})]
    assert received[0][0] is not old and history == old + new + [{"type": "x", "n": 1}]
    result, history = await runner.run_with_history("net", "agent", new)
    assert received[1][0] == new and received[1][0] is not new and history == new + [{"type": "x", "n": 1}]


@pytest.mark.parametrize("new_items", [None, [], "absent"])
async def test_history_without_run_items(monkeypatch, new_items):
    async def fake(network, agent, messages, **kw):
        return SimpleNamespace() if new_items == "absent" else SimpleNamespace(new_items=new_items)

    monkeypatch.setattr(runner, "run_with_memory", fake)
    _, history = await runner.run_with_history(None, None, [{"role": "user", "content": "b"}], history=[])
    assert history == [{"role": "user", "content": "b"}]


async def test_history_keywords_are_checked_when_awaited():
    call = runner.run_with_history(None, None, [], memoria=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'memoria'"):
        await call


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((None, None, ()), {}, "Argument 'messages' has incorrect type (expected list, got tuple)"),
        ((None, None, None), {}, "Argument 'messages' has incorrect type"),
        ((None, None, []), {"history": ()}, "Argument 'history' has incorrect type (expected list, got tuple)"),
        ((None, None, [], []), {}, "takes 3 positional arguments but 4 were given"),
    ],
)
def test_history_checks_at_the_call(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        runner.run_with_history(*args, **kwargs)
    assert message in str(info.value)
