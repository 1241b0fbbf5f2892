"""The shared configuration object, provider records and the built-network record."""

from __future__ import annotations

import logging

import pytest

import zorvane.config as config_pkg
import zorvane.config.settings as settings
from zorvane.config import ProviderConfig, get_config, reset_config

DEFAULTS = {
    "provider": "openai",
    "openai_api_key": "",
    "azure_api_key": "",
    "azure_api_endpoint": "",
    "azure_api_version": "",
    "azure_deployment_name": "",
    "custom_base_url": "",
    "custom_api_key": "",
    "default_model": "gpt-4.1-mini",
    "embedding_model": "text-embedding-3-small",
    "prompt_optim_mode": "fallback",
    "prompt_dialect_enabled": False,
    "prompt_dialect": "",
    "application_insights_connection_string": None,
}

ENVIRONMENT = [
    ("ZORVANE_PROVIDER", "azure", "provider", "azure"),
    ("OPENAI_API_KEY", "sk-o", "openai_api_key", "sk-o"),
    ("AZURE_API_KEY", "az-k", "azure_api_key", "az-k"),
    ("AZURE_API_ENDPOINT", "https://az.example", "azure_api_endpoint", "https://az.example"),
    ("AZURE_API_VERSION", "2024-06-01", "azure_api_version", "2024-06-01"),
    ("AZURE_DEPLOYMENT_NAME", "dep", "azure_deployment_name", "dep"),
    ("CUSTOM_BASE_URL", "http://127.0.0.1:9/v1", "custom_base_url", "http://127.0.0.1:9/v1"),
    ("CUSTOM_API_KEY", "c-k", "custom_api_key", "c-k"),
    ("ZORVANE_DEFAULT_MODEL", "gpt-4o", "default_model", "gpt-4o"),
    ("ZORVANE_EMBEDDING_MODEL", "emb-2", "embedding_model", "emb-2"),
    ("ZORVANE_PROMPT_OPTIM_MODE", "force", "prompt_optim_mode", "force"),
    ("ZORVANE_PROMPT_DIALECT", "claude", "prompt_dialect", "claude"),
    ("APPLICATIONINSIGHTS_CONNECTION_STRING", "InstrumentationKey=1", "application_insights_connection_string", "InstrumentationKey=1"),
    # Empty values fall back to the defaults that have one.
    ("ZORVANE_PROVIDER", "", "provider", "openai"),
    ("ZORVANE_DEFAULT_MODEL", "  ", "default_model", "gpt-4.1-mini"),
    ("APPLICATIONINSIGHTS_CONNECTION_STRING", "", "application_insights_connection_string", None),
    # Provider names are kept as written: only exact names select a provider.
    ("ZORVANE_PROVIDER", "Azure", "provider", "Azure"),
]


def test_defaults_without_environment():
    config = get_config()
    assert {name: getattr(config, name) for name in DEFAULTS} == DEFAULTS


@pytest.mark.parametrize(("variable", "value", "field", "expected"), ENVIRONMENT)
def test_fields_come_from_the_environment(monkeypatch, variable, value, field, expected):
    monkeypatch.setenv(variable, value)
    assert getattr(get_config(), field) == expected


@pytest.mark.parametrize(
    ("raw", "expected"),
    [("1", True), ("true", True), (" TRUE ", True), ("yes", True), ("on", True),
     ("0", False), ("false", False), ("no", False), ("", False), ("enabled?", False)],
)
def test_dialect_switch_reads_as_a_truth_value(monkeypatch, raw, expected):
    monkeypatch.setenv("ZORVANE_PROMPT_DIALECT_ENABLED", raw)
    assert get_config().prompt_dialect_enabled is expected


def test_one_object_for_both_module_paths_until_reset(monkeypatch):
    first = config_pkg.get_config()
    assert settings.get_config() is first
    # A field set through one path is seen through the other; the environment
    # is read only when the object is created.
    settings.get_config().custom_api_key = "rotated"
    monkeypatch.setenv("CUSTOM_API_KEY", "from-env")
    assert config_pkg.get_config().custom_api_key == "rotated"
    reset_config()
    second = settings.get_config()
    assert second is not first and second.custom_api_key == "from-env"
    assert config_pkg.get_config() is second


def test_an_unknown_provider_is_reported_once_per_value_and_kept_as_written(monkeypatch, caplog):
    monkeypatch.setattr(settings, "_reported_providers", set())
    caplog.set_level(logging.WARNING, logger=settings.__name__)

    def warnings_after_reading(provider: str) -> list[str]:
        caplog.clear()
        monkeypatch.setenv("ZORVANE_PROVIDER", provider)
        reset_config()
        assert get_config().provider == provider.strip()
        return [r.getMessage() for r in caplog.records]

    for known in ("azure", "openai", " custom "):
        assert warnings_after_reading(known) == []
    accepted = "(accepted, lower case: custom, azure, openai); using 'openai'."
    assert warnings_after_reading("Custom") == [f"ZORVANE_PROVIDER='Custom' is not a known provider {accepted}"]
    assert warnings_after_reading("Custom") == []
    assert warnings_after_reading("bogus") == [f"ZORVANE_PROVIDER='bogus' is not a known provider {accepted}"]


def test_fields_are_assignable_but_misspellings_are_refused():
    config = get_config()
    for name in DEFAULTS:
        assert hasattr(config, name)
    config.provider = "custom"
    config.prompt_dialect_enabled = True
    assert (get_config().provider, get_config().prompt_dialect_enabled) == ("custom", True)
    assert not hasattr(config, "opneai_api_key")
    with pytest.raises(AttributeError):
        config.opneai_api_key = "typo"


def test_secrets_stay_out_of_repr(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-secret-value")
    monkeypatch.setenv("APPLICATIONINSIGHTS_CONNECTION_STRING", "InstrumentationKey=secret-ik")
    text = repr(get_config())
    assert "sk-secret-value" not in text and "secret-ik" not in text
    assert "gpt-4.1-mini" in text
    assert "p-secret" not in repr(ProviderConfig(provider="x", model="m", api_key="p-secret"))


@pytest.mark.parametrize(
    ("record", "env", "config_base", "base_url", "api_key"),
    [
        (dict(provider="openai", model="m"), {}, "", "", ""),
        (dict(provider="openai", model="m"), {"OPENAI_API_KEY": "sk-env"}, "", "", "sk-env"),
        (dict(provider="openai", model="m", api_key="sk-own"), {"OPENAI_API_KEY": "sk-env"}, "", "", "sk-own"),
        (dict(provider="openai", model="m", api_key=""), {"OPENAI_API_KEY": "sk-env"}, "", "", "sk-env"),
        (dict(provider="custom", model="m"), {"CUSTOM_API_KEY": "c-env"}, "http://cfg/v1", "http://cfg/v1", "c-env"),
        (dict(provider="custom", model="m", base_url="http://own/v1"), {}, "http://cfg/v1", "http://own/v1", ""),
        (dict(provider="groq", model="m"), {"GROQ_API_KEY": "g-env"}, "http://cfg/v1", "", "g-env"),
        (dict(provider="groq", model="m", base_url="http://groq/v1"), {}, "", "http://groq/v1", ""),
    ],
)
def test_provider_config_resolution(monkeypatch, record, env, config_base, base_url, api_key):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    get_config().custom_base_url = config_base
    provider = ProviderConfig(**record)
    assert (provider.get_base_url(), provider.get_api_key()) == (base_url, api_key)


def test_provider_config_fallbacks_are_read_at_each_call(monkeypatch):
    provider = ProviderConfig(provider="custom", model="m")
    assert (provider.get_base_url(), provider.get_api_key()) == ("", "")
    monkeypatch.setenv("CUSTOM_API_KEY", "late-key")
    get_config().custom_base_url = "http://late/v1"
    assert (provider.get_base_url(), provider.get_api_key()) == ("http://late/v1", "late-key")


def test_built_networks_are_recorded_in_order(monkeypatch):
    monkeypatch.setattr(settings, "_built_networks", [])
    network = object()
    config_pkg._register_network_built(network)
    settings._register_network_built()  # networks that notify without passing themselves
    assert settings.built_networks() == [network, None]
    assert config_pkg._register_network_built is settings._register_network_built
