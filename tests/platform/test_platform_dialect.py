"""Choosing the prompt dialect from the provider and model names."""

from __future__ import annotations

import pytest

from zorvane.prompts.dialect import resolve_dialect


@pytest.mark.parametrize(
    ("provider", "model", "dialect"),
    [
        ("openai", "gpt-4.1-mini", "gpt"),
        ("openai", "o3-mini", "gpt"),
        ("azure", "my-prod-deployment", "gpt"),
        ("custom", "", "gpt"),
        ("openai", None, "gpt"),
        (None, None, "gpt"),
        ("custom", "claude-3-5-sonnet-latest", "claude"),
        ("custom", "openrouter/anthropic/Claude-3-Haiku", "claude"),
        ("custom", "gemini-1.5-pro", "gemini"),
        ("custom", "models/gemini-2.0-flash", "gemini"),
        ("custom", "grok-2-latest", "grok"),
        ("custom", "meta-llama/Llama-3.1-8B-Instruct", "llama"),
        ("custom", "mistral-small-latest", "llama"),
        ("custom", "mixtral-8x7b", "llama"),
        ("custom", "qwen2.5-72b-instruct", "llama"),
        ("custom", "deepseek-chat", "llama"),
        ("custom", "gemma-2-9b-it", "llama"),
        # A model name that says nothing: a single-family provider decides.
        ("anthropic", "latest", "claude"),
        ("Anthropic", "", "claude"),
        ("google", "pro", "gemini"),
        ("xai", "beta", "grok"),
        ("ollama", "my-finetune", "llama"),
        # The model name wins over the provider.
        ("ollama", "claude-3-opus", "claude"),
        ("groq", "llama-3.3-70b-versatile", "llama"),
    ],
)
def test_resolve_dialect(provider, model, dialect):
    assert resolve_dialect(provider, model) == dialect
