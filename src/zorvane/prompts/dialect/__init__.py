"""Model-family dialects of the prompts.

Canonical prompts are written once; ``apply_dialect`` (from
``zorvane.prompts.dialect.transforms``) reshapes them for the family of the
model that will read them. :func:`resolve_dialect` picks that family from the
provider and model names when the configuration does not fix one.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.prompts.dialect.transforms import (
        KNOWN_DIALECTS as KNOWN_DIALECTS,
        apply_dialect as apply_dialect,
    )

__all__ = ["KNOWN_DIALECTS", "apply_dialect", "resolve_dialect"]

# Checked in order against the lower-cased model name; the first family whose
# marker occurs in the name wins. Open-weight chat models share the "llama"
# conventions (plain sections, short imperative rules). Everything else,
# OpenAI's own models and unknown deployment names alike, reads as "gpt".
_MODEL_MARKERS: tuple[tuple[str, tuple[str, ...]], ...] = (
    ("claude", ("claude",)),
    ("gemini", ("gemini",)),
    ("grok", ("grok",)),
    (
        "llama",
        ("llama", "mistral", "mixtral", "codestral", "qwen", "deepseek", "gemma", "phi-", "yi-", "falcon"),
    ),
)

# Used only when the model name says nothing: a provider that serves a single
# family decides it.
_PROVIDER_FAMILIES = {
    "anthropic": "claude",
    "bedrock-anthropic": "claude",
    "gemini": "gemini",
    "google": "gemini",
    "vertex": "gemini",
    "vertex_ai": "gemini",
    "xai": "grok",
    "ollama": "llama",
    "meta": "llama",
    "mistral": "llama",
    "deepseek": "llama",
}


def resolve_dialect(provider: Optional[str], model: Optional[str]) -> str:
    """Dialect name for *model* served by *provider*: "gpt", "claude", "gemini", "grok" or "llama".

    The model name decides when it names a family (``claude-3-5-sonnet``,
    ``anthropic/claude-...``, ``meta-llama/Llama-3-8B``); otherwise a
    single-family provider does; anything else reads prompts as GPT models do.
    """
    name = (model or "").strip().lower()
    # Routing prefixes ("openrouter/anthropic/claude-3") and bare family names
    # both count: the markers are searched anywhere in the name.
    for dialect, markers in _MODEL_MARKERS:
        if any(marker in name for marker in markers):
            return dialect
    return _PROVIDER_FAMILIES.get((provider or "").strip().lower(), "gpt")


__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "apply_dialect": "zorvane.prompts.dialect.transforms",
        "KNOWN_DIALECTS": "zorvane.prompts.dialect.transforms",
    },
    eager=["resolve_dialect"],
)
