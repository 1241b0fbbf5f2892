"""The optimised-prompt cache: keys, lookups, listing and the JSON file."""

from __future__ import annotations

import json

import pytest

from zorvane.config import get_config
from zorvane.optim import OptimCache, cache_key_for, get_optimized_prompt

BASE = "Você é o agente de triagem."


def test_key_is_short_stable_text_that_depends_on_provider_and_instructions():
    key = cache_key_for(BASE, provider="openai")
    assert isinstance(key, str) and len(key) == 16 and int(key, 16) >= 0
    assert cache_key_for(BASE, provider="openai") == key
    assert len({key, cache_key_for(BASE, provider="azure"), cache_key_for(BASE + " ", provider="openai")}) == 3
    # Provider and text are kept apart: moving a character across the boundary changes the key.
    assert cache_key_for("xinstr", provider="a") != cache_key_for("instr", provider="ax")


def test_round_trip_hits_only_the_exact_triple():
    cache = OptimCache()
    key = cache.put(BASE, "gpt-4.1-mini", "otimizado para mini", provider="openai")
    cache.put(BASE, "gpt-4o", "otimizado para 4o", provider="openai")
    assert key == cache_key_for(BASE, provider="openai")
    assert get_optimized_prompt(BASE, "gpt-4.1-mini", provider="openai") == "otimizado para mini"
    assert get_optimized_prompt(BASE, "gpt-4o", provider="openai") == "otimizado para 4o"
    misses = [
        (BASE, "gpt-4.1", "openai"),  # other model
        (BASE, "gpt-4o", "azure"),  # other provider
        (BASE + "!", "gpt-4o", "openai"),  # other instructions
    ]
    assert [get_optimized_prompt(i, m, provider=p) for i, m, p in misses] == [None, None, None]
    # Every instance sees the same process-wide store.
    assert OptimCache().list_models(key) == ["gpt-4.1-mini", "gpt-4o"]
    assert OptimCache().list_models(cache_key_for(BASE, provider="azure")) == []


def test_empty_optimised_text_is_a_hit_not_a_miss():
    OptimCache().put(BASE, "m", "", provider="openai")
    assert get_optimized_prompt(BASE, "m", provider="openai") == ""


def test_put_defaults_to_the_configured_provider():
    get_config().provider = "custom"
    OptimCache().put(BASE, "m", "do provedor custom")
    assert get_optimized_prompt(BASE, "m", provider="custom") == "do provedor custom"
    assert get_optimized_prompt(BASE, "m", provider="openai") is None


def test_replace_remove_and_clear():
    cache = OptimCache()
    cache.put(BASE, "m", "v1", provider="openai")
    cache.put(BASE, "m", "v2", provider="openai")
    assert len(cache) == 1 and cache.get(BASE, "m", provider="openai") == "v2"
    assert cache.remove(BASE, "m", provider="openai") is True
    assert cache.remove(BASE, "m", provider="openai") is False
    assert cache.keys() == []
    cache.put(BASE, "m", "v3", provider="openai")
    cache.clear()
    assert get_optimized_prompt(BASE, "m", provider="openai") is None


@pytest.mark.parametrize(
    ("model", "optimized", "error"),
    [("", "x", ValueError), (None, "x", ValueError), ("m", None, TypeError), ("m", b"x", TypeError)],
)
def test_put_refuses_what_a_lookup_could_not_use(model, optimized, error):
    with pytest.raises(error):
        OptimCache().put(BASE, model, optimized, provider="openai")
    assert len(OptimCache()) == 0


def test_file_round_trip_merges_into_the_store(tmp_path):
    cache = OptimCache()
    cache.put(BASE, "gpt-4o", "otimizado ç", provider="openai")
    cache.put("outro", "claude-3", "para claude", provider="custom")
    path = tmp_path / "nested" / "optim.json"
    cache.save(path)
    cache.clear()
    cache.put(BASE, "gpt-4o", "local, será substituído", provider="openai")
    cache.put(BASE, "gpt-4.1", "só local", provider="openai")
    assert cache.load(path) == 2
    assert get_optimized_prompt(BASE, "gpt-4o", provider="openai") == "otimizado ç"
    assert get_optimized_prompt(BASE, "gpt-4.1", provider="openai") == "só local"
    assert get_optimized_prompt("outro", "claude-3", provider="custom") == "para claude"
    assert list(tmp_path.joinpath("nested").iterdir()) == [path]  # no temporary file left behind


@pytest.mark.parametrize(
    "content",
    [
        "not json",
        json.dumps(["a list"]),
        json.dumps({"version": 99, "entries": {}}),
        json.dumps({"version": 1, "entries": []}),
        json.dumps({"version": 1, "entries": {"k": {"m": "ok"}, "k2": {"m": 3}}}),
    ],
    ids=["garbage", "list", "version", "entries-list", "bad-entry"],
)
def test_malformed_file_leaves_the_store_unchanged(tmp_path, content):
    OptimCache().put(BASE, "m", "antes", provider="openai")
    path = tmp_path / "bad.json"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError):
        OptimCache().load(path)
    assert len(OptimCache()) == 1 and OptimCache().keys() == [cache_key_for(BASE, provider="openai")]
