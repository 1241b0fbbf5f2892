"""Onboarding agent instructions, built from the client's required fields."""

from __future__ import annotations

import dataclasses
import inspect
import types

import pytest

from support.stepprompts import DIALECTS, INTERNAL, TO_USER, assert_reshaped, assert_step_section
from zorvane.prompts import onboarding as ob

F = ob.OnboardingField
NOT_GIVEN = object()

GREET_OPENING = (
    "[GREET]\n"
    "- (Mensagem ao usuário) Cumprimente de forma acolhedora e explique o contexto: \n"
    "  não encontramos o registro do usuário na database ou ele não está registrado. \n"
)
GREET_ASK_FIRST = "  Como parte do greeting, já solicite o campo mais prioritário: '"
GREET_FALLBACK = GREET_OPENING + "  Peça que informe qualquer dado que tenha disponível para localizar o cadastro."
COLLECT_LINE = "- (Mensagem ao usuário) Solicite o próximo campo prioritário: '"


def parts(text: str) -> list[str]:
    """The prompt's parts without their own leading and trailing line breaks.

    Every part begins and ends with a line break and the parts are joined by
    one more, so two parts always meet at exactly three line breaks.
    """
    assert text.startswith("\n") and text.endswith("\n")
    return text[1:-1].split("\n\n\n")


def prompt(fields=NOT_GIVEN):
    return ob.get_onboarding_prompt() if fields is NOT_GIVEN else ob.get_onboarding_prompt(fields)


class Formatted:
    """Formats differently from str(): the prompt must use string formatting."""

    def __format__(self, spec):
        return "formatted"

    def __str__(self):
        return "plain"


# -- the fixed sections ---------------------------------------------------------


@pytest.mark.parametrize(
    "name, marker, tags",
    [
        ("ONBOARDING_EXTRACT", "[EXTRACT]", [INTERNAL] * 4),
        ("ONBOARDING_LOOKUP", "[LOOK_UP]", [INTERNAL] * 6),
        ("ONBOARDING_CONFIRM", "[CONFIRM_CREATION]", [INTERNAL, TO_USER, TO_USER]),
        ("ONBOARDING_GUIDE", "[GUIDE_NEXT_STEPS]", [INTERNAL, TO_USER, TO_USER]),
    ],
)
def test_step_sections_are_marked_and_tagged(name, marker, tags):
    assert_step_section(getattr(ob, name), marker, tags)


def test_lookup_routes_to_the_next_steps_and_names_the_search_tool():
    bullets = assert_step_section(ob.ONBOARDING_LOOKUP, "[LOOK_UP]", [INTERNAL] * 6)
    assert "`find_user_on_csv`" in bullets[1]
    assert [b[b.index("[") :] for b in bullets[3:]] == ["[CONFIRM_CREATION].", "[COLLECT_DATA].", "[GUIDE_NEXT_STEPS]."]
    extract = assert_step_section(ob.ONBOARDING_EXTRACT, "[EXTRACT]", [INTERNAL] * 4)
    assert "[COLLECT_DATA]" in extract[1] and "[LOOK_UP]" in extract[3]


def test_intro_and_steps_line():
    intro = ob.ONBOARDING_INTRO.split("\n")
    assert intro[0] == "" and intro[-1] == "" and len(intro) == 8
    assert intro[1].startswith("Você é um agente de onboarding")
    assert ob.ONBOARDING_MODULES.split("\n")[1:4] == [
        "Siga as etapas abaixo (todo texto em colchetes é raciocínio interno; não exponha ao usuário):",
        "[GREET] - [EXTRACT] - [LOOK_UP] - [COLLECT_DATA] - [EXTRACT] - [LOOK_UP] - [CONFIRM_CREATION] - "
        "[GUIDE_NEXT_STEPS]",
        "",
    ]
    flow = ob.ONBOARDING_MODULES.split("\n")[4:-1]
    assert len(flow) == 3 and flow[0].startswith("Fluxo:")
    assert [line.endswith(" ") for line in flow] == [True, True, False]
    assert ob.ONBOARDING_MODULES.endswith("\n")


# -- the prompt ---------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, greeted, requested",
    [
        (NOT_GIVEN, None, []),
        (None, None, []),
        ([], None, []),
        ([F("CPF", "Qual é o seu CPF?")], "CPF' - Qual é o seu CPF?", []),
        # List order decides, whatever the priorities say.
        (
            [F("CPF", "Qual é o CPF?", 1), F("E-mail", "Qual é o e-mail?", 0), F("Telefone", "E o telefone?", 9)],
            "CPF' - Qual é o CPF?",
            ["E-mail' - Qual é o e-mail?", "Telefone' - E o telefone?"],
        ),
        ([F(7, 8.5), F(10, -2)], "7' - 8.5", ["10' - -2"]),
        # Any object with `name` and `prompt` serves; values are converted as str.format does.
        (
            [types.SimpleNamespace(name=Formatted(), prompt="P"), types.SimpleNamespace(name="N", prompt=Formatted())],
            "formatted' - P",
            ["N' - formatted"],
        ),
        # Entries are neither deduplicated nor checked for empty texts.
        ([F("", ""), F("", ""), F("", "")], "' - ", ["' - ", "' - "]),
    ],
)
def test_greeting_and_collection_follow_the_field_list(fields, greeted, requested):
    got = parts(prompt(fields))
    assert len(got) == 8
    fixed = [ob.ONBOARDING_INTRO, ob.ONBOARDING_MODULES, ob.ONBOARDING_EXTRACT, ob.ONBOARDING_LOOKUP,
             ob.ONBOARDING_CONFIRM, ob.ONBOARDING_GUIDE]
    assert got[:2] + got[4:] == [text[1:-1] for text in fixed]

    greet, collect = got[2], got[3]
    assert greet == (GREET_FALLBACK if greeted is None else GREET_OPENING + GREET_ASK_FIRST + greeted)

    lines = collect.split("\n")
    assert lines[0] == "[COLLECT_DATA]"
    if requested:
        assert lines[3:-2] == [COLLECT_LINE + text for text in requested]
        bullets = lines[1:3] + lines[-2:]
        assert all(line.startswith("- " + INTERNAL) for line in bullets)
        assert "ordem de prioridade" in bullets[1]
    else:
        bullets = lines[1:]
        assert [line[2 : line.index(")") + 1] for line in bullets] == [INTERNAL, INTERNAL, TO_USER, INTERNAL]
        assert COLLECT_LINE not in collect
    assert "SOMENTE" in bullets[0] and "NÃO" in bullets[0]
    assert bullets[-1].endswith("[EXTRACT] -> [LOOK_UP].")


def test_empty_list_and_none_give_the_text_of_no_argument():
    assert prompt() == prompt(None) == prompt([])


@pytest.mark.parametrize(
    "value, got",
    [(("CPF",), "tuple"), ("CPF", "str"), ({"name": "CPF"}, "dict"), (F("CPF", "q"), "OnboardingField"),
     (type("FieldList", (list,), {})(), "FieldList")],
)
def test_required_fields_must_be_a_list_or_none(value, got):
    message = f"Argument 'required_fields' has incorrect type (expected list, got {got})"
    with pytest.raises(TypeError) as info:
        ob.get_onboarding_prompt(value)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        ob.OnboardingPromptBuilder(value).build()
    assert str(info.value) == message


@pytest.mark.parametrize("entry", [types.SimpleNamespace(name="N"), types.SimpleNamespace(prompt="P"), "CPF"])
@pytest.mark.parametrize("position", [0, 1])
def test_entry_without_name_or_prompt_raises_attribute_error(entry, position):
    fields = [F("A", "a"), F("B", "b")]
    fields[position] = entry
    with pytest.raises(AttributeError):
        ob.get_onboarding_prompt(fields)


def test_getter_signature():
    sig = inspect.signature(ob.get_onboarding_prompt)
    assert list(sig.parameters) == ["required_fields"]
    assert sig.parameters["required_fields"].default is None
    assert ob.get_onboarding_prompt(required_fields=[F("N", "P")]) == ob.get_onboarding_prompt([F("N", "P")])
    with pytest.raises(TypeError):
        ob.get_onboarding_prompt([], [])
    assert ob.__doc__ == "Onboarding Agent prompts."


# -- records ------------------------------------------------------------------


def test_onboarding_field_record():
    assert dataclasses.is_dataclass(F) and F.__doc__ == "Represents a required field for onboarding."
    assert [(f.name, f.default) for f in dataclasses.fields(F)] == [
        ("name", dataclasses.MISSING), ("prompt", dataclasses.MISSING), ("priority", 0)]
    assert F("CPF", "q") == F(name="CPF", prompt="q", priority=0) != F("CPF", "q", 1)
    assert repr(F("CPF", "q", 2)) == "OnboardingField(name='CPF', prompt='q', priority=2)"
    assert (F.__module__, F.__qualname__) == ("zorvane.prompts.onboarding", "OnboardingField")
    with pytest.raises(TypeError):
        F("CPF")


def test_builder_record_and_build():
    B = ob.OnboardingPromptBuilder
    assert dataclasses.is_dataclass(B) and B.__doc__ == "Builder for Onboarding Agent prompts."
    assert [f.name for f in dataclasses.fields(B)] == ["required_fields"]
    first, second = B(), B()
    assert first == second and first.required_fields == [] and first.required_fields is not second.required_fields
    assert repr(first) == "OnboardingPromptBuilder(required_fields=[])"
    assert first.build() == ob.get_onboarding_prompt()

    fields = [F("CPF", "q1"), F("E-mail", "q2")]
    builder = B(required_fields=fields)
    assert builder.build() == ob.get_onboarding_prompt(fields)
    builder.required_fields = None  # fields are not checked at construction; build reads them afresh
    assert builder.build() == ob.get_onboarding_prompt()
    assert inspect.signature(B.build).return_annotation == "str"


def test_build_calls_the_module_getter(monkeypatch):
    calls = []
    monkeypatch.setattr(ob, "get_onboarding_prompt", lambda **kw: calls.append(kw) or "patched")
    fields = [F("CPF", "q")]
    assert ob.OnboardingPromptBuilder(fields).build() == "patched"
    assert calls == [{"required_fields": fields}]


# -- dialects -----------------------------------------------------------------


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize("fields", [None, [F("CPF", "Qual é o seu CPF?"), F("E-mail", "Qual é o seu e-mail?")]])
def test_dialects_keep_every_section_tag_and_tool(dialect, fields):
    text = ob.get_onboarding_prompt(fields)
    sections = ["GREET", "COLLECT_DATA", "EXTRACT", "LOOK_UP", "CONFIRM_CREATION", "GUIDE_NEXT_STEPS"]
    assert_reshaped(text, dialect, sections, keep=["find_user_on_csv", "[EXTRACT] -> [LOOK_UP]", "SOMENTE"])
