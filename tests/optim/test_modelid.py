"""Provider/model strings in the LiteLLM style."""

from __future__ import annotations

import pytest

from zorvane.optim._modelid import _LITELLM_PREFIX, compose_lm_model_string


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("openai", "gpt-4o"), {}, "openai/gpt-4o"),
        (("", "gpt-4o"), {}, "openai/gpt-4o"),
        (("AZURE", "gpt-4o", "prod-deploy"), {}, "azure/prod-deploy"),
        (("azure", "gpt-4o"), {"azure_deployment": None}, "azure/gpt-4o"),
        (("azure", "gpt-4o"), {"azure_deployment": ""}, "azure/gpt-4o"),
        (("azure", "gpt-4o"), {"azure_deployment": "  "}, "azure/  "),
        (("openai", "gpt-4o"), {"azure_deployment": "ignored"}, "openai/gpt-4o"),
        (("deepseek", "deepseek-chat"), {}, "openai/deepseek-chat"),
        (("custom", "llama3"), {}, "openai/llama3"),
        (("Anthropic", "claude-3"), {}, "anthropic/claude-3"),
        (("gemini", "gemini-2.0"), {}, "gemini/gemini-2.0"),
        (("mistral", "small"), {}, "openai/small"),
        ((" azure", "gpt-4o", "d"), {}, "openai/gpt-4o"),
        (("openai", "openai/gpt-4o"), {}, "openai/openai/gpt-4o"),
        (("gemini", ""), {}, "gemini/"),
        (("AZURE\u0130", "m"), {}, "openai/m"),  # full Unicode lower-casing, no accidental match
    ],
)
def test_compose(args, kwargs, expected):
    assert compose_lm_model_string(*args, **kwargs) == expected


def test_keywords_and_table():
    assert compose_lm_model_string(model="m", provider="gemini") == "gemini/m"
    assert list(_LITELLM_PREFIX) == ["openai", "azure", "anthropic", "gemini", "deepseek", "custom"]


@pytest.mark.parametrize(
    "kwargs, param, got",
    [
        ({"provider": None, "model": "m"}, "provider", "NoneType"),
        ({"provider": "openai", "model": 3}, "model", "int"),
        ({"provider": "azure", "model": "m", "azure_deployment": 1}, "azure_deployment", "int"),
    ],
)
def test_wrong_types(kwargs, param, got):
    with pytest.raises(TypeError) as info:
        compose_lm_model_string(**kwargs)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"
