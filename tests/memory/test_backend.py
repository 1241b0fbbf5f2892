"""The memory-store contract (a runtime-checkable Protocol) and the QELT memory-service adapter."""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import os
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

from support.fresh import python_path
from zorvane.memory import backend
from zorvane.memory.backend import MemoryBackend, QELTMemoryBackend, create_qelt_backend

LOGGER = "zorvane.memory.backend"
SUPPORT_DIR = Path(__file__).resolve().parents[1] / "support"


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


@pytest.fixture(autouse=True)
def _capture(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


# -- the contract ---------------------------------------------------------------


class HostStore:
    """A host's own store: the three operations, no relation to MemoryBackend."""

    async def search_async(self, query, **kw):
        return ""

    async def save_conversation_async(self, messages, **kw):
        return None

    async def on_session_end(self, **kw):
        return None


def store_without(name):
    members = {k: v for k, v in vars(HostStore).items() if k != name and not k.startswith("__")}
    return type("Partial", (), members)()


class Stubbed(MemoryBackend):
    """Derives explicitly and overrides nothing: gets the contract's stubs."""


def test_is_a_runtime_checkable_protocol_met_structurally():
    assert MemoryBackend.__mro__[1] is typing.Protocol
    assert isinstance(HostStore(), MemoryBackend)
    assert isinstance(QELTMemoryBackend(object()), MemoryBackend)
    assert QELTMemoryBackend.__mro__ == (QELTMemoryBackend, object)


@pytest.mark.parametrize("missing", ["search_async", "save_conversation_async", "on_session_end"])
def test_a_store_lacking_one_operation_is_not_a_backend(missing):
    assert not isinstance(store_without(missing), MemoryBackend)


async def test_inherited_stubs_check_then_complete_with_none():
    store = Stubbed()
    assert await store.search_async("oi", limit=5.9, threshold=1) is None
    assert await store.save_conversation_async([{"role": "user", "content": "oi"}]) is None
    assert await store.on_session_end(session_id="s-1") is None


def test_operations_declare_their_signatures():
    assert [name for name in ("search_async", "save_conversation_async", "on_session_end")
            if inspect.iscoroutinefunction(getattr(MemoryBackend, name))] == [
        "search_async", "save_conversation_async", "on_session_end"]
    assert str(inspect.signature(MemoryBackend.search_async)) == (
        "(self, query: 'str', *, user_id: 'Optional[str]' = None, session_id: 'Optional[str]' = None, "
        "method: 'str' = 'graph', limit: 'int' = 5, threshold: 'float' = 0.3) -> 'str'")
    assert str(inspect.signature(MemoryBackend.on_session_end)) == (
        "(self, *, session_id: 'str', user_id: 'Optional[str]' = None, "
        "turns: 'Optional[List[Dict[str, Any]]]' = None) -> 'None'")
    assert inspect.signature(QELTMemoryBackend.save_conversation_async) == inspect.signature(
        MemoryBackend.save_conversation_async)


BAD_CALLS = [
    ("search_async", ("oi", "extra"), {}, "takes 2 positional arguments but 3 were given"),
    ("search_async", (None,), {}, "Argument 'query' has incorrect type (expected str, got NoneType)"),
    ("search_async", ("oi",), {"limit": "5"}, "Argument 'limit' has incorrect type (expected int, got str)"),
    ("search_async", ("oi",), {"threshold": "alto"}, "expected float, got str"),
    ("search_async", ("oi",), {"method": None}, "Argument 'method' has incorrect type"),
    ("search_async", ("oi",), {"user_id": 7}, "Argument 'user_id' has incorrect type (expected str, got int)"),
    ("save_conversation_async", (None,), {}, "Argument 'messages' has incorrect type (expected list, got NoneType)"),
    ("save_conversation_async", ((),), {}, "(expected list, got tuple)"),
    ("on_session_end", (), {}, "missing 1 required keyword-only argument: 'session_id'"),
    ("on_session_end", (), {"session_id": None}, "Argument 'session_id' has incorrect type"),
    ("on_session_end", ("s-1",), {}, "takes 1 positional argument but 2 were given"),
    ("on_session_end", (), {"session_id": "s", "turns": ()}, "Argument 'turns' has incorrect type"),
]


@pytest.mark.parametrize("store", [Stubbed(), QELTMemoryBackend(object())], ids=["stub", "adapter"])
@pytest.mark.parametrize(("operation", "args", "kwargs", "message"), BAD_CALLS)
def test_arguments_are_refused_at_the_call(store, operation, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(store, operation)(*args, **kwargs)  # no coroutine comes into being
    assert message in str(info.value)


# -- the adapter ------------------------------------------------------------------


class FakeClient:
    """A QELT client double: records calls, answers as told."""

    def __init__(self, results=None, error=None, formatter=None, save_error=None):
        self.results, self.error, self.save_error = results, error, save_error
        self.calls = []
        if formatter is not None:
            self.format_memory_context = formatter

    async def search_async(self, query, **kw):
        self.calls.append(("search", (query,), kw))
        if self.error:
            raise self.error
        return self.results

    async def save_conversation_async(self, messages, **kw):
        self.calls.append(("save", (messages,), kw))
        if self.save_error:
            raise self.save_error
        return "ignored"


ITEMS = [{"memoria": {"summary": "Cliente prefere e-mail.", "content": "x"}, "similaridade": 0.9}]


async def test_search_passes_the_client_call_and_formats_with_the_fallback():
    client = FakeClient(results=ITEMS)
    adapter = QELTMemoryBackend(client)
    text = await adapter.search_async("contato", user_id="u-1", session_id="s-1", limit=5.7, threshold=1)
    assert text == "Cliente prefere e-mail."
    assert client.calls == [("search", ("contato",), {"method": "graph", "limit": 5, "user_id": "u-1",
                                                     "session_id": "s-1"})]
    assert list(client.calls[0][2]) == ["method", "limit", "user_id", "session_id"]


@pytest.mark.parametrize(
    ("client", "warning"),
    [
        (FakeClient(error=RuntimeError("serviço fora")), "QELTMemory search_async failed: serviço fora"),
        (object(), "QELTMemory search_async failed: 'object' object has no attribute 'search_async'"),
    ],
    ids=["raises", "no-operation"],
)
async def test_a_failing_client_search_is_a_warning_and_no_memory(caplog, client, warning):
    assert await QELTMemoryBackend(client).search_async("oi") == ""
    assert warnings_logged(caplog) == [warning]


@pytest.mark.parametrize("empty", [None, []])
async def test_nothing_found_gives_empty_text_without_formatting(caplog, empty):
    called = []
    client = FakeClient(results=empty, formatter=lambda r: called.append(r) or "never")
    assert await QELTMemoryBackend(client).search_async("oi") == ""
    assert called == [] and warnings_logged(caplog) == []


def failing_formatter(results):
    raise KeyError("summary")


@pytest.mark.parametrize(
    ("formatter", "expected", "warning"),
    [
        (lambda r: "  Memórias do cliente  ", "  Memórias do cliente  ", None),
        (lambda r: "", "", None),
        (lambda r: None, "", None),
        (failing_formatter, "Cliente prefere e-mail.", "format_memory_context failed, using fallback: 'summary'"),
        (lambda r: ["não é texto"], "Cliente prefere e-mail.",
         "format_memory_context failed, using fallback: "
         "Argument 'format_memory_context' has incorrect type (expected str, got list)"),
        ("não chamável", "Cliente prefere e-mail.", None),
    ],
    ids=["text-unchanged", "empty", "none", "raises", "not-text", "not-callable"],
)
async def test_the_clients_formatter_and_its_fallback(caplog, formatter, expected, warning):
    client = FakeClient(results=ITEMS)
    client.format_memory_context = formatter
    assert await QELTMemoryBackend(client).search_async("oi") == expected
    assert warnings_logged(caplog) == ([warning] if warning else [])


async def test_a_wrapper_does_the_calls_and_its_plain_client_formats():
    plain = FakeClient(formatter=lambda r: f"{len(r)} memória")
    wrapper = FakeClient(results=ITEMS, formatter=lambda r: "do wrapper")
    wrapper.qeltmemory = plain
    adapter = QELTMemoryBackend(wrapper)
    assert (adapter._qelt, adapter._qelt_core) == (wrapper, plain)
    assert await adapter.search_async("oi") == "1 memória"
    await adapter.save_conversation_async([{"role": "user", "content": "oi"}], user_id="u")
    assert [c[0] for c in wrapper.calls] == ["search", "save"] and plain.calls == []


def test_a_failing_core_client_lookup_escapes_the_constructor():
    class Broken:
        @property
        def qeltmemory(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        QELTMemoryBackend(Broken())


async def test_a_client_result_that_is_not_a_list_reaches_the_caller():
    with pytest.raises(TypeError, match="expected list, got tuple"):
        await QELTMemoryBackend(FakeClient(results=tuple(ITEMS))).search_async("oi")


async def test_cancellation_of_the_client_search_passes_through(caplog):
    with pytest.raises(asyncio.CancelledError):
        await QELTMemoryBackend(FakeClient(error=asyncio.CancelledError())).search_async("oi")
    assert warnings_logged(caplog) == []


async def test_save_forwards_and_tolerates_a_failing_client(caplog):
    turn = [{"role": "user", "content": "oi"}, {"role": "assistant", "content": "olá"}]
    ok, failing = FakeClient(), FakeClient(save_error=ConnectionError("sem rede"))
    assert await QELTMemoryBackend(ok).save_conversation_async(turn, user_id="u", session_id="s") is None
    assert ok.calls == [("save", (turn,), {"user_id": "u", "session_id": "s"})]
    assert ok.calls[0][1][0] is turn
    assert await QELTMemoryBackend(failing).save_conversation_async(turn) is None
    assert warnings_logged(caplog) == ["QELTMemory save_conversation_async failed: sem rede"]


async def test_session_end_makes_no_client_call():
    client = FakeClient()
    assert await QELTMemoryBackend(client).on_session_end(session_id="s-1", turns=[]) is None
    assert client.calls == []


@pytest.mark.parametrize(
    ("results", "expected"),
    [
        (
            [
                {"memoria": {"summary": "  primeira  ", "content": "ignorado"}},
                {"memoria": {"summary": "", "content": "segunda"}},
                {"memoria": "texto solto"},
                "item de texto",
                {"outra": 1},
            ],
            "primeira\n\nsegunda",
        ),
        ([{"memoria": {"summary": ["lista"], "content": "pulado"}}], ""),
        ([{"memoria": {"summary": "   ", "content": None}}], ""),
        ([], ""),
    ],
    ids=["mixed-items", "summary-not-text", "blank", "empty"],
)
def test_fallback_formatting(results, expected):
    assert backend._format_qelt_results(results) == expected


def test_fallback_formatting_wants_a_list():
    with pytest.raises(TypeError, match="Argument 'results' has incorrect type"):
        backend._format_qelt_results(None)


# -- the factory ----------------------------------------------------------------------


@pytest.fixture
def qelt(monkeypatch):
    """The qeltmemory stand-in, importable for this test only."""
    monkeypatch.syspath_prepend(str(SUPPORT_DIR))
    import qeltmemory

    yield qeltmemory
    for name in [n for n in sys.modules if n == "qeltmemory" or n.startswith("qeltmemory.")]:
        del sys.modules[name]


def test_factory_config_keeps_only_known_fields(qelt):
    from qeltmemory.core.config import MemoryConfig

    adapter = create_qelt_backend(config={"max_results": 3, "unknown": "x"})
    assert adapter._qelt.config == MemoryConfig(max_results=3)
    assert create_qelt_backend(config={})._qelt.config == MemoryConfig()
    assert create_qelt_backend()._qelt.config is None
    given = MemoryConfig(namespace="t-1")
    assert create_qelt_backend(None, given)._qelt.config is given
    proxy = types.MappingProxyType({"max_results": 3})
    assert create_qelt_backend(config=proxy)._qelt.config is proxy


@pytest.mark.parametrize(
    ("kwargs", "env", "wrapped_key"),
    [
        ({"api_key": "k-arg"}, None, "k-arg"),
        ({"api_key": ""}, "k-env", "k-env"),
        ({}, "k-env", "k-env"),
        ({"api_key": "k-arg", "use_auth": 0}, "k-env", None),
        ({}, "", None),
        ({}, None, None),
    ],
    ids=["argument", "empty-argument-env", "env", "no-auth", "empty-env", "no-key"],
)
def test_factory_wraps_the_client_only_with_a_key_and_auth(qelt, monkeypatch, kwargs, env, wrapped_key):
    if env is not None:
        monkeypatch.setenv("QELTMEMORY_API_KEY", env)
    adapter = create_qelt_backend(**kwargs)
    assert isinstance(adapter, QELTMemoryBackend)
    if wrapped_key is None:
        assert type(adapter._qelt) is qelt.QELTMemory and adapter._qelt_core is adapter._qelt
    else:
        assert type(adapter._qelt) is qelt.AuthenticatedQELT
        assert adapter._qelt.api_key == wrapped_key and adapter._qelt_core is adapter._qelt.qeltmemory


def test_factory_checks_use_auth_first_then_the_key(qelt):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("sem valor de verdade")

    with pytest.raises(RuntimeError, match="sem valor de verdade"):
        create_qelt_backend(5, None, NoTruth())
    with pytest.raises(TypeError, match=r"Argument 'api_key' has incorrect type \(expected str, got int\)"):
        create_qelt_backend(5)


async def test_factory_backend_saves_and_finds_a_turn(qelt):
    adapter = create_qelt_backend("k")
    await adapter.save_conversation_async(
        [{"role": "user", "content": "Meu pedido 42 atrasou"}], user_id="u-1", session_id="s-1")
    assert await adapter.search_async("pedido 42", user_id="u-1") == "- Meu pedido 42 atrasou"
    assert await adapter.search_async("pedido 42", user_id="u-2") == ""


def test_without_the_client_library_only_the_factory_fails(monkeypatch):
    monkeypatch.setitem(sys.modules, "qeltmemory", None)
    with pytest.raises(ImportError):
        create_qelt_backend("k")


def test_loading_needs_neither_the_client_library_nor_the_sdk():
    code = (
        "import sys, json\n"
        "import zorvane.memory\n"
        "package_only = 'zorvane.memory.backend' in sys.modules\n"
        "import zorvane.memory.runner\n"
        "print(json.dumps([package_only, 'qeltmemory' in sys.modules, 'agents' in sys.modules,"
        " 'zorvane.memory.backend' in sys.modules,"
        " zorvane.memory.run_with_memory is zorvane.memory.runner.run_with_memory]))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=python_path()),
                         capture_output=True, text=True, check=True).stdout
    assert json.loads(out) == [False, False, False, True, True]
