"""LLM provider clients: the default client, per-agent clients, rotation, load-time switches."""

from __future__ import annotations

import hashlib
import inspect
import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest
from agents import Agent, Runner, function_tool
from agents.models import _openai_shared
from agents.tracing.processors import default_exporter
from openai import AsyncAzureOpenAI, AsyncOpenAI
from pydantic import BaseModel, ConfigDict

from zorvane.config import ProviderConfig
from zorvane.config.settings import get_config
from zorvane.providers.registry import register_native_adapter
from zorvane.utils import llmlink
from support.fresh import python_path

TESTS_DIR = Path(__file__).resolve().parents[1]
LOGGER = "zorvane.utils.llmlink"


def configure(**fields):
    config = get_config()
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def sdk_default_client():
    return _openai_shared.get_default_openai_client()


@pytest.fixture
async def close_clients():
    """Closes the module's cached clients while the test's loop still runs.

    A dropped client closes itself through a task on the running loop; left to
    the end of the test, that task would outlive the loop.
    """
    yield
    clients = [llmlink._default_client, sdk_default_client(), *llmlink._provider_clients.values()]
    for client in {id(c): c for c in clients if isinstance(c, AsyncOpenAI)}.values():
        await client.close()


def log_text(caplog):
    return "\n".join(r.getMessage() for r in caplog.records if r.name == LOGGER)


def run_fresh(code: str, env: dict) -> dict:
    """Run *code* in a fresh interpreter (the module's load happens once per process)."""
    # Neither the switches nor the provider settings of this process leak in.
    inherited = set(llmlink._disable_flags) | {"ZORVANE_PROVIDER", "CUSTOM_BASE_URL", "CUSTOM_API_KEY"}
    full_env = {k: v for k, v in os.environ.items() if k not in inherited}
    full_env.update(env)
    full_env["PYTHONPATH"] = python_path(TESTS_DIR)
    out = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::RuntimeWarning", "-c", code],
        env=full_env, capture_output=True, text=True, check=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


# -- surface -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature",
    [
        ("get_provider", "() -> 'Provider'"),
        ("get_async_client", "() -> 'AsyncClient'"),
        ("clear_client_cache", "() -> 'None'"),
        ("_api_key_fingerprint", "(api_key: 'str') -> 'str'"),
        ("_get_provider_client", "(provider_config: 'ProviderConfig') -> 'Any'"),
        ("build_model_for_agent", "(provider_config: 'ProviderConfig') -> 'Any'"),
        ("clear_provider_clients", "() -> 'None'"),
        ("rotate_credentials", "(**kwargs: 'str') -> 'None'"),
    ],
)
def test_published_signatures(name, signature):
    assert str(inspect.signature(getattr(llmlink, name))) == signature


def test_module_names():
    assert llmlink.logger.name == LOGGER
    assert llmlink.AsyncOpenAI is AsyncOpenAI and llmlink.AsyncAzureOpenAI is AsyncAzureOpenAI
    assert list(llmlink._disable_flags)[:2] == ["OPENAI_TRACE_DISABLED", "OPENAI_TRACING_DISABLED"]
    assert len(llmlink._disable_flags) == 12
    from zorvane import utils

    assert utils.get_async_client is llmlink.get_async_client
    assert utils.build_model_for_agent is llmlink.build_model_for_agent


# -- loading -------------------------------------------------------------------

LOAD_PROBE = """
import json, os
from zorvane.utils import llmlink
from zorvane.config import get_config
flags = {name: os.environ.get(name) for name in llmlink._disable_flags}
print(json.dumps({"flags": flags, "same_config": llmlink.config is get_config()}))
"""


@pytest.mark.parametrize(
    "provider, writes",
    [("azure", True), ("custom", True), ("Azure", False), ("openai", False), ("bedrock", False)],
)
def test_load_writes_absent_trace_switches_only_for_azure_and_custom(provider, writes):
    report = run_fresh(LOAD_PROBE, {"ZORVANE_PROVIDER": provider, "OPENAI_TRACE": "keep-me"})
    flags = report["flags"]
    assert report["same_config"]
    assert flags.pop("OPENAI_TRACE") == "keep-me"  # already set: kept, whatever its value
    if writes:
        expected = {name: value for name, value in llmlink._disable_flags.items() if name != "OPENAI_TRACE"}
        assert flags == expected
    else:
        assert set(flags.values()) == {None}


SWITCH_PROBE = """
import json, sys, types
import openai
calls = []

class Traces:
    def configure(self, **kw): calls.append(["openai.configure", kw])
    def set_enabled(self, value): calls.append(["openai.set_enabled", value])

openai.traces = Traces()
fake = types.ModuleType("agents.trace")
def set_tracing_client(value): calls.append(["set_tracing_client", value])
def configure(**kw): raise RuntimeError("no such option")
def set_enabled(value): calls.append(["set_enabled", value])
def disable(): calls.append(["disable"])
fake.set_tracing_client, fake.configure, fake.set_enabled, fake.disable = set_tracing_client, configure, set_enabled, disable
sys.modules["agents.trace"] = fake
from zorvane.utils import llmlink
print(json.dumps(calls))
"""


def test_load_switches_off_traces_best_effort():
    calls = run_fresh(SWITCH_PROBE, {"ZORVANE_PROVIDER": "openai"})
    # One switch of the client library (the first it has); on the SDK trace
    # module every switch is tried, and a failing one stops nothing.
    assert calls == [
        ["openai.configure", {"enabled": False}],
        ["set_tracing_client", None],
        ["set_enabled", False],
        ["disable"],
    ]


# -- provider and default client ---------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [("azure", "azure"), ("openai", "openai"), ("custom", "custom"), ("Azure", "openai"),
     ("CUSTOM", "openai"), ("bedrock", "openai"), ("", "openai"), (None, "openai")],
)
def test_get_provider(value, expected):
    configure(provider=value)
    assert llmlink.get_provider() == expected


async def test_custom_client_becomes_the_sdk_default_and_serves_agents_without_a_model(openai_env, close_clients):
    tracing_key_before = default_exporter()._api_key
    client = llmlink.get_async_client()

    assert isinstance(client, AsyncOpenAI) and not isinstance(client, AsyncAzureOpenAI)
    assert str(client.base_url).rstrip("/") == openai_env.base_url
    assert llmlink.get_async_client() is client
    assert sdk_default_client() is client
    assert _openai_shared.get_use_responses_by_default() is False
    # The custom key is not handed to the SDK's trace uploader.
    assert default_exporter()._api_key == tracing_key_before

    openai_env.script_chat("olá do servidor")
    result = await Runner.run(Agent(name="Atendente", instructions="Ajude."), "oi")
    assert result.final_output == "olá do servidor"
    (request,) = openai_env.chat_requests
    assert request.header("authorization") == "Bearer test-key"


async def test_rotated_key_reaches_the_next_run_of_an_agent_without_a_model(openai_env, caplog, close_clients):
    caplog.set_level(logging.INFO, logger=LOGGER)
    old = llmlink.get_async_client()
    agent = Agent(name="Atendente", instructions="Ajude.")
    await Runner.run(agent, "primeira")

    llmlink.rotate_credentials(custom_api_key="rotated-key-123")

    await Runner.run(agent, "segunda")
    first, second = openai_env.chat_requests
    assert first.header("authorization") == "Bearer test-key"
    assert second.header("authorization") == "Bearer rotated-key-123"
    new = llmlink.get_async_client()
    assert new is not old and sdk_default_client() is new
    assert "Credentials rotated for fields: custom_api_key" in log_text(caplog)
    assert "rotated-key-123" not in log_text(caplog)
    await old.close()  # dropped by the rotation; close it while the test's loop runs


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"provider": "custom"}, "CUSTOM_BASE_URL não configurada."),
        ({"provider": "custom", "custom_api_key": "k"}, "CUSTOM_BASE_URL não configurada."),
        ({"provider": "custom", "custom_base_url": "http://127.0.0.1:9/v1"}, "CUSTOM_API_KEY não configurada."),
        ({"provider": "azure", "azure_api_endpoint": "https://x.openai.azure.com"},
         "Credenciais Azure OpenAI ausentes: AZURE_API_KEY, AZURE_API_VERSION"),
        ({"provider": "azure"}, "Credenciais Azure OpenAI ausentes: AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION"),
        ({"provider": "openai"}, "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure."),
        ({"provider": "Azure"}, "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure."),
    ],
)
def test_missing_credentials_raise_and_nothing_is_cached(fields, message):
    configure(**fields)
    before = sdk_default_client()
    with pytest.raises(RuntimeError) as info:
        llmlink.get_async_client()
    assert str(info.value) == message
    assert type(info.value) is RuntimeError
    assert sdk_default_client() is before
    # The failed call is retried in full once the configuration is fixed.
    configure(provider="openai", openai_api_key="sk-fixed")
    assert llmlink.get_async_client().api_key == "sk-fixed"


AZURE = {
    "provider": "azure",
    "azure_api_key": "az-key",
    "azure_api_endpoint": "https://contoso.openai.azure.com",
    "azure_api_version": "2024-06-01",
}


@pytest.mark.parametrize("deployment", ["gpt-4o-prod", ""])
def test_azure_client(deployment):
    configure(**AZURE, azure_deployment_name=deployment)
    client = llmlink.get_async_client()
    plain = AsyncAzureOpenAI(api_key="az-key", azure_endpoint=AZURE["azure_api_endpoint"], api_version="2024-06-01")

    assert isinstance(client, AsyncAzureOpenAI) and client.api_key == "az-key"
    assert client._api_version == "2024-06-01"
    assert getattr(client, "azure_deployment", None) == (deployment or getattr(plain, "azure_deployment", None))
    assert sdk_default_client() is client
    assert _openai_shared.get_use_responses_by_default() is False


class RecordingTraces:
    def __init__(self, calls, fail=False):
        self.calls, self.fail = calls, fail

    def disable(self):
        self.calls.append("disable")
        if self.fail:
            raise RuntimeError("tracing backend unreachable")

    def set_enabled(self, value):
        self.calls.append(("set_enabled", value))


@pytest.mark.parametrize("fail", [False, True])
def test_azure_client_traces_are_switched_off_best_effort(monkeypatch, fail):
    calls = []

    class TracedAzure(AsyncAzureOpenAI):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.traces = RecordingTraces(calls, fail)

    monkeypatch.setattr(llmlink, "AsyncAzureOpenAI", TracedAzure)
    configure(**AZURE)
    client = llmlink.get_async_client()
    assert isinstance(client, TracedAzure)
    if fail:
        assert calls == ["disable"] and client.traces is not None
    else:
        assert calls == ["disable", ("set_enabled", False)] and client.traces is None


def test_openai_client_leaves_the_sdk_default_alone():
    configure(provider="openai", openai_api_key="sk-openai")
    before = sdk_default_client()
    client = llmlink.get_async_client()
    assert type(client) is AsyncOpenAI and client.api_key == "sk-openai"
    assert sdk_default_client() is before


def test_cache_outlives_configuration_changes_until_cleared():
    configure(provider="openai", openai_api_key="sk-one")
    first = llmlink.get_async_client()
    llmlink._get_provider_client(ProviderConfig(provider="openai", model="m", api_key="k"))
    configure(openai_api_key="sk-two")
    assert llmlink.get_async_client() is first

    llmlink.clear_client_cache()
    second = llmlink.get_async_client()
    assert second is not first and second.api_key == "sk-two"
    assert len(llmlink._provider_clients) == 1  # the per-provider table is not touched
    llmlink.get_async_client.cache_clear()
    assert llmlink.get_async_client() is not second


# -- fingerprints and per-agent clients ----------------------------------------


@pytest.mark.parametrize("key", ["abc", "sk-proj-ÀÉ-çã-🔑", ""])
def test_fingerprint_is_the_sha256_prefix_of_the_utf8_key(key):
    assert llmlink._api_key_fingerprint(key) == hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]


def test_fingerprint_refuses_anything_but_text():
    class Key(str):
        pass

    for value in (Key("abc"), b"abc", None):
        with pytest.raises(TypeError) as info:
            llmlink._api_key_fingerprint(value)
        assert str(info.value) == (
            f"Argument 'api_key' has incorrect type (expected str, got {type(value).__name__})"
        )


def test_provider_clients_are_shared_per_provider_base_url_and_key():
    def record(key, base_url=None, provider="custom"):
        return ProviderConfig(provider=provider, model="m", base_url=base_url, api_key=key)

    url = "http://127.0.0.1:9/v1"
    a = llmlink._get_provider_client(record("tenant-a", url))
    assert llmlink._get_provider_client(record("tenant-a", url)) is a
    b = llmlink._get_provider_client(record("tenant-b", url))
    assert b is not a and b.api_key == "tenant-b"

    none_url = llmlink._get_provider_client(record("k", None, "openai"))
    empty_url = llmlink._get_provider_client(record("k", "", "openai"))
    assert none_url is empty_url
    assert str(none_url.base_url) == str(AsyncOpenAI(api_key="x").base_url)  # no base_url passed

    fp = llmlink._api_key_fingerprint
    assert set(llmlink._provider_clients) == {
        f"custom::{url}::{fp('tenant-a')}",
        f"custom::{url}::{fp('tenant-b')}",
        f"openai::default::{fp('k')}",
    }


@pytest.mark.parametrize(
    "base_url, shown",
    [
        ("http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1"),
        ("https://bob:s3cret@llm.example.com:8443/v1?api-key=qs-secret#frag", "https://llm.example.com:8443/v1"),
        ("https://token@llm.example.com/openai/v1?x=1", "https://llm.example.com/openai/v1"),
    ],
)
def test_creation_log_line_hides_keys_and_url_credentials(caplog, base_url, shown):
    caplog.set_level(logging.INFO, logger=LOGGER)
    key = "sk-tenant-very-secret"
    llmlink._get_provider_client(ProviderConfig(provider="custom", model="m", base_url=base_url, api_key=key))
    llmlink._get_provider_client(ProviderConfig(provider="custom", model="m", base_url=base_url, api_key=key))

    (line,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert line == (
        f"Created AsyncOpenAI client for provider 'custom' (base_url={shown}, "
        f"key_fp={llmlink._api_key_fingerprint(key)})"
    )
    assert all(key not in cache_key for cache_key in llmlink._provider_clients)


def test_native_adapter_is_cached_without_a_creation_line(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    built = []

    def factory(record):
        built.append(record.provider)
        return object()

    register_native_adapter("native", factory)
    record = ProviderConfig(provider="native", model="m", api_key="k")
    adapter = llmlink._get_provider_client(record)
    assert llmlink._get_provider_client(provider_config=record) is adapter
    assert built == ["native"]
    assert log_text(caplog) == "Using native adapter for provider 'native'"


def test_record_without_key_raises_and_stores_nothing(monkeypatch):
    monkeypatch.delenv("GROQ_API_KEY", raising=False)
    with pytest.raises(RuntimeError) as info:
        llmlink._get_provider_client(ProviderConfig(provider="groq", model="m"))
    assert str(info.value) == (
        "API key não encontrada para provider 'groq'. Defina api_key no ProviderConfig "
        "ou a variável de ambiente GROQ_API_KEY."
    )
    assert llmlink._provider_clients == {}


async def test_agent_models_talk_chat_completions_with_their_tenant_key(llm_server, caplog, close_clients):
    caplog.set_level(logging.INFO, logger=LOGGER)

    @function_tool
    def consultar_saldo(conta: str) -> str:
        """Consulta o saldo de uma conta."""
        return f"saldo da conta {conta}: R$ 10,00"

    def tenant(key, model):
        record = ProviderConfig(provider="custom", model=model, base_url=llm_server.base_url, api_key=key)
        return Agent(name="Financeiro", instructions="Responda.", tools=[consultar_saldo],
                     model=llmlink.build_model_for_agent(record))

    from support.llm_server import tool_call

    llm_server.script_chat(tool_call("consultar_saldo", {"conta": "77"}), "Seu saldo é R$ 10,00.", "ok")
    result = await Runner.run(tenant("key-loja-a", "m-loja-a"), "Qual meu saldo?")
    await Runner.run(tenant("key-loja-b", "m-loja-b"), "oi")

    assert result.final_output == "Seu saldo é R$ 10,00."
    requests = llm_server.chat_requests
    assert [(r.json["model"], r.header("authorization")) for r in requests] == [
        ("m-loja-a", "Bearer key-loja-a"), ("m-loja-a", "Bearer key-loja-a"), ("m-loja-b", "Bearer key-loja-b"),
    ]
    assert llm_server.requests_to("/responses") == []
    assert len(llmlink._provider_clients) == 2
    assert "key-loja" not in log_text(caplog)

    clients = list(llmlink._provider_clients.values())
    llmlink.clear_provider_clients()
    assert llmlink._provider_clients == {}
    for client in clients:
        await client.close()


# -- credential rotation -------------------------------------------------------


def test_rotation_is_all_or_nothing(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    config = configure(provider="openai", openai_api_key="sk-old", custom_api_key="")
    cached = llmlink.get_async_client()

    with pytest.raises(ValueError) as info:
        llmlink.rotate_credentials(custom_api_key="new", no_such_field="x")
    assert str(info.value) == "Unknown config field: no_such_field"
    assert config.custom_api_key == ""  # the known name before it was not applied either
    assert llmlink.get_async_client() is cached
    assert log_text(caplog) == ""


@pytest.mark.parametrize("name", ["from_env", "__class__", "__repr__", "__init__", "__slots__"])
def test_rotation_refuses_methods_and_dunder_names(name):
    config = get_config()
    kind = type(config)
    with pytest.raises(ValueError, match=f"^Unknown config field: {name}$"):
        llmlink.rotate_credentials(**{name: "x"})
    assert type(config) is kind and get_config() is config
    assert callable(kind.from_env)


def test_rotation_without_names_clears_the_cache_and_logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    configure(provider="openai", openai_api_key="sk")
    cached = llmlink.get_async_client()
    llmlink._get_provider_client(ProviderConfig(provider="openai", model="m", api_key="k"))

    llmlink.rotate_credentials()

    assert llmlink.get_async_client() is not cached
    assert len(llmlink._provider_clients) == 1
    assert [m for m in log_text(caplog).splitlines() if m.startswith("Credentials")] == [
        "Credentials rotated for fields: "
    ]


def test_rotation_sets_fields_in_order_and_never_logs_values(caplog):
    caplog.set_level(logging.DEBUG)
    config = configure(provider="openai", openai_api_key="sk-old")
    llmlink.rotate_credentials(openai_api_key="sk-new-secret", default_model="gpt-x")
    assert (config.openai_api_key, config.default_model) == ("sk-new-secret", "gpt-x")
    assert llmlink.get_async_client().api_key == "sk-new-secret"
    messages = [r.getMessage() for r in caplog.records]
    assert "Credentials rotated for fields: openai_api_key, default_model" in messages
    assert not any("sk-new-secret" in m for m in messages)


@pytest.mark.parametrize(
    "rotation",
    [{"custom_api_key": ""}, {"custom_base_url": None}, {"provider": "openai", "openai_api_key": "sk"}],
)
def test_rotation_drops_an_sdk_default_that_cannot_be_rebuilt(openai_env, rotation):
    llmlink.get_async_client()
    llmlink.rotate_credentials(**rotation)
    assert sdk_default_client() is None


def test_rotation_leaves_a_default_installed_by_the_host(openai_env):
    from agents import set_default_openai_client

    llmlink.get_async_client()
    host_client = AsyncOpenAI(api_key="host-key", base_url=openai_env.base_url)
    set_default_openai_client(host_client, use_for_tracing=False)
    llmlink.rotate_credentials(custom_api_key="rotated")
    assert sdk_default_client() is host_client


def test_refused_assignment_puts_back_the_fields_already_set(monkeypatch):
    class StrictConfig(BaseModel):
        model_config = ConfigDict(validate_assignment=True)
        provider: str = "openai"
        openai_api_key: str = "sk-old"
        request_timeout: int = 30

    strict = StrictConfig()
    monkeypatch.setattr("zorvane.config.settings.get_config", lambda: strict)
    with pytest.raises(ValueError):
        llmlink.rotate_credentials(openai_api_key="sk-new", request_timeout="soon")
    assert (strict.openai_api_key, strict.request_timeout) == ("sk-old", 30)
    with pytest.raises(ValueError, match="^Unknown config field: model_dump$"):
        llmlink.rotate_credentials(model_dump="x")
    llmlink.rotate_credentials(request_timeout=5)
    assert strict.request_timeout == 5
