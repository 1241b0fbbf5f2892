"""Package modules around the extension modules: lazy re-exports, registry, records, prompt texts."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

from zorvane._lazy import lazy_exports
from support.fresh import python_path



# -- lazy re-exports ---------------------------------------------------------


def test_importing_the_packages_loads_no_home_module():
    # In a fresh interpreter: which modules do the package imports pull in?
    code = (
        "import sys, json\n"
        "import zorvane\n"
        "root = sorted(m for m in sys.modules if m.startswith('zorvane'))\n"
        "import zorvane.utils, zorvane.prompts, zorvane.prompts.dialect, zorvane.models, zorvane.optim\n"
        "after = sorted(m for m in sys.modules if m.startswith('zorvane'))\n"
        "print(json.dumps([root, after, 'agents' in sys.modules, 'openai' in sys.modules]))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=python_path()),
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    root, after, agents_loaded, openai_loaded = json.loads(out)
    assert root == ["zorvane"]
    assert not agents_loaded and not openai_loaded
    home_modules = {
        "zorvane.utils.llmlink", "zorvane.utils.hoplimit", "zorvane.utils.journal",
        "zorvane.prompts.dialect.transforms", "zorvane.models.outputs", "zorvane.optim._modelid",
        "zorvane.prompts.triage", "zorvane.prompts.scheduling",
        "zorvane.utils.throttle", "zorvane.utils.quota", "zorvane.availability",
    }
    assert home_modules.isdisjoint(after)


@pytest.fixture
def fake_package(monkeypatch, tmp_path):
    """A package ``fakepkg`` re-exporting from a present, an absent and a broken home module."""
    home = types.ModuleType("fakepkg_home")
    home.answer = lambda: 42
    monkeypatch.setitem(sys.modules, "fakepkg_home", home)
    (tmp_path / "fakepkg_broken.py").write_text("import fakepkg_dependency_that_is_missing\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    package = types.ModuleType("fakepkg")
    package.own = "own"
    package.__getattr__, package.__dir__ = lazy_exports(
        "fakepkg",
        {"answer": "fakepkg_home", "missing": "fakepkg_absent_home", "fragile": "fakepkg_broken"},
        eager=["own"],
    )
    monkeypatch.setitem(sys.modules, "fakepkg", package)
    return package, home


def test_lazy_name_is_looked_up_in_its_home_at_every_access(fake_package):
    package, home = fake_package
    from fakepkg import answer

    assert answer() == 42
    home.answer = lambda: 7  # a host or test replacing the function at home
    assert package.answer() == 7
    assert dir(package) == ["answer", "fragile", "missing", "own"]


def test_absent_home_module_reads_as_an_absent_attribute(fake_package):
    package, _ = fake_package
    assert not hasattr(package, "missing")
    assert getattr(package, "missing", "fallback") == "fallback"
    with pytest.raises(AttributeError, match="fakepkg_absent_home"):
        package.missing
    with pytest.raises(ImportError):
        from fakepkg import missing  # noqa: F401
    with pytest.raises(AttributeError):
        package.not_exported


def test_home_module_that_fails_to_load_is_not_disguised(fake_package):
    package, _ = fake_package
    with pytest.raises(ModuleNotFoundError) as caught:
        package.fragile
    assert caught.value.name == "fakepkg_dependency_that_is_missing"


# -- provider registry ---------------------------------------------------------


def test_registry_builds_the_adapter_of_the_record_provider():
    from zorvane.config import ProviderConfig
    from zorvane.providers import (
        clear_native_adapters,
        register_native_adapter,
        registered_providers,
        resolve_client_for_provider,
    )

    built = []

    def factory(record):
        built.append(record)
        return ("adapter", record.model)

    record = ProviderConfig(provider="bedrock", model="claude-x")
    assert resolve_client_for_provider(record) is None
    register_native_adapter("bedrock", factory)
    assert resolve_client_for_provider(record) == ("adapter", "claude-x")
    assert built == [record]  # the factory gets the record itself
    assert resolve_client_for_provider(ProviderConfig(provider="Bedrock", model="m")) is None
    register_native_adapter("bedrock", lambda r: "replaced")
    assert resolve_client_for_provider(record) == "replaced"
    assert registered_providers() == ["bedrock"]
    with pytest.raises(TypeError):
        register_native_adapter("other", "not callable")
    clear_native_adapters()
    assert resolve_client_for_provider(record) is None


# -- template records ----------------------------------------------------------


def test_location_from_mapping_and_back():
    from zorvane.templates import Location

    raw = {"id": "sp-1", "name": "Paulista", "city": "São Paulo", "window_end": "2025-12-31", "color": "blue"}
    location = Location.from_mapping(raw)
    assert location == Location(id="sp-1", name="Paulista", city="São Paulo", window_end="2025-12-31")
    assert location.to_dict() == {"id": "sp-1", "name": "Paulista", "city": "São Paulo", "window_end": "2025-12-31"}
    with pytest.raises(ValueError, match="name"):
        Location.from_mapping({"id": "x"})


# -- prompt texts ----------------------------------------------------------------


def test_shared_prompt_texts():
    from zorvane.config import RECOMMENDED_PROMPT_PREFIX, SINGLE_REPLY_INSTRUCTION

    assert "handoff" in RECOMMENDED_PROMPT_PREFIX.lower() and not RECOMMENDED_PROMPT_PREFIX.endswith(" ")
    # Appended right after other text, so it brings its own separation.
    assert SINGLE_REPLY_INSTRUCTION.startswith("\n\n") and "única mensagem" in SINGLE_REPLY_INSTRUCTION


@pytest.mark.parametrize(
    ("getter", "kwargs", "expected"),
    [
        ("get_interview_prompt", {"interview_questions": "1. Qual o seu CPF?", "interview_template": "TPL-I"}, ["1. Qual o seu CPF?", "TPL-I"]),
        ("get_confirmation_prompt", {"confirmation_about": "o endereço de entrega", "confirmation_format": "FMT-C"}, ["o endereço de entrega", "FMT-C"]),
        ("get_flow_prompt", {"flow_template": "Etapa 1; Etapa 2", "flow_keywords": "troca, devolução"}, ["Etapa 1; Etapa 2", "troca, devolução"]),
        ("get_farewell_prompt", {"custom_message": "Até logo, equipe Zorvane!"}, ["Até logo, equipe Zorvane!"]),
        ("get_farewell_prompt", {"custom_message": None}, ["Obrigado pelo contato!"]),
        ("get_knowledge_prompt", {"knowledge_about": "planos de internet", "knowledge_instructions": "INS-K"}, ["planos de internet", "INS-K"]),
        ("get_knowledge_prompt", {"has_rag": True}, ["go_to_rag"]),
    ],
)
def test_getters_carry_the_client_settings(getter, kwargs, expected):
    import zorvane.prompts

    text = getattr(zorvane.prompts, getter)(**kwargs)
    assert isinstance(text, str) and text.endswith("\n") and not text.startswith("\n")
    for piece in expected:
        assert piece in text
    if getter == "get_knowledge_prompt" and not kwargs.get("has_rag"):
        assert "go_to_rag" not in text


def test_answer_prompt_announces_the_defaults_it_assumes():
    from zorvane.prompts import get_answer_prompt

    text = get_answer_prompt(
        answer_template="Responda em tópicos.",
        context_defaults_values={"cidade": "Curitiba", "plano": "básico"},
        context_defaults_announce_template="Considerei {cidade} e o plano {plano} ({desconhecido}).",
    )
    assert "Responda em tópicos." in text
    assert "- cidade: Curitiba" in text and "- plano: básico" in text
    assert "Considerei Curitiba e o plano básico ({desconhecido})." in text
    # Stray braces in a client template must not break the prompt.
    odd = get_answer_prompt(context_defaults_values={"a": 1}, context_defaults_announce_template="valor {a} }{")
    assert "valor {a} }{" in odd
    assert "Valores padrão" not in get_answer_prompt(context_defaults_announce_template="{x}")


def test_usage_prompt_sections():
    from zorvane.prompts.usage import get_usage_prompt

    text = get_usage_prompt(description="Loja de flores", how_to_order="Pelo site", faq_text="Entregam domingo? Sim.")
    assert text.index("Loja de flores") < text.index("Pelo site") < text.index("Entregam domingo? Sim.")
    assert "Canais de contato" not in text  # empty settings add no empty section
