"""The usage agent's factory: the choice of base text, the YAML extras and the builder call."""

from __future__ import annotations

import inspect

import pytest
from agents import Agent

from zorvane.agents import usage
from zorvane.config import RECOMMENDED_PROMPT_PREFIX
from zorvane.models import ContextNote
from zorvane.prompts.usage import get_usage_prompt

HANDOFF = "Agente de uso que responde perguntas sobre como usar o sistema."
USAGE_TEXTS = ("usage_description", "contact_channels_text", "faq_text", "how_to_order", "system_context")
GETTER_KEYWORDS = ("description", "contact_channels_text", "faq_text", "how_to_order", "system_context")


class MyStr(str):
    pass


pytestmark = pytest.mark.usefixtures("plain_config")


@pytest.fixture
def calls(monkeypatch):
    seen = {"getter": [], "builder": []}

    def getter(*args, **kwargs):
        seen["getter"].append((args, kwargs))
        return "PROMPT DE USO"

    def builder(*args, **kwargs):
        seen["builder"].append((args, kwargs))
        return "agent"

    monkeypatch.setattr(usage, "get_usage_prompt", getter)
    monkeypatch.setattr(usage, "_build_agent", builder)
    return seen


def base_text(seen) -> str:
    [(_, kwargs)] = seen["builder"]
    return kwargs["instructions"]


def test_default_instructions_text():
    assert usage.DEFAULT_USAGE_INSTRUCTIONS == (
        "\nVoce e um agente de uso prestativo. Responda perguntas sobre como usar o sistema.\n"
        "Responda em linguagem natural e nunca mencione agentes internos, transferencias ou\n"
        "passos de raciocinio.\n"
    )
    assert len(usage.DEFAULT_USAGE_INSTRUCTIONS) == 188
    assert usage.__doc__ == "Usage Agent for Zorvane."
    assert usage.UsageAgent == Agent[ContextNote]


def test_signature():
    sig = inspect.signature(usage.create_usage_agent)
    assert [(n, p.annotation, p.default) for n, p in sig.parameters.items()] == [
        ("handoffs", "Optional[List[Any]]", None),
        ("guardrails", "Optional[List['GuardrailCallable']]", None),
        ("name", "str", "Usage Agent"),
        ("custom_instructions", "Optional[str]", None),
        ("usage_description", "str", ""),
        ("contact_channels_text", "str", ""),
        ("faq_text", "str", ""),
        ("how_to_order", "str", ""),
        ("system_context", "str", ""),
        ("yaml_instructions", "str", ""),
        ("style_instructions", "str", ""),
        ("single_reply", "bool", False),
        ("model", "Optional[str]", None),
    ]
    assert sig.return_annotation == "UsageAgent"
    assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_no_argument_uses_the_built_in_prompt_and_the_builder_defaults(calls):
    assert usage.create_usage_agent() == "agent"
    assert calls["getter"] == []
    [(args, kwargs)] = calls["builder"]
    assert args == ()
    assert list(kwargs.items()) == [
        ("name", "Usage Agent"),
        ("instructions", usage.DEFAULT_USAGE_INSTRUCTIONS),
        ("handoff_description", HANDOFF),
        ("handoffs", None),
        ("guardrails", None),
        ("style_instructions", ""),
        ("single_reply", False),
        ("model", None),
    ]


def test_the_default_prompt_is_read_from_the_module_at_each_call(calls, monkeypatch):
    monkeypatch.setattr(usage, "DEFAULT_USAGE_INSTRUCTIONS", "Outro padrão.")
    usage.create_usage_agent()
    assert base_text(calls) == "Outro padrão."


@pytest.mark.parametrize(
    ("kwargs", "expected", "getter_called"),
    [
        ({"yaml_instructions": "Extra do YAML."}, "DEFAULT\n\nExtra do YAML.", False),
        ({"yaml_instructions": " "}, "DEFAULT\n\n ", False),
        ({"custom_instructions": "Próprio.", "yaml_instructions": "Extra."}, "Próprio.\n\nExtra.", False),
        ({"custom_instructions": "Próprio.", "faq_text": "P: R"}, "Próprio.", False),
        ({"custom_instructions": ""}, "DEFAULT", False),
        ({"system_context": "Regras."}, "PROMPT DE USO", True),
        ({"usage_description": " "}, "PROMPT DE USO", True),
        ({"how_to_order": "Pelo site.", "yaml_instructions": "Extra."}, "PROMPT DE USO\n\nExtra.", True),
    ],
)
def test_choice_of_base_text(calls, kwargs, expected, getter_called):
    usage.create_usage_agent(**kwargs)
    assert base_text(calls) == expected.replace("DEFAULT", usage.DEFAULT_USAGE_INSTRUCTIONS)
    assert bool(calls["getter"]) is getter_called


def test_the_getter_receives_all_five_texts_under_its_own_keywords(calls):
    usage.create_usage_agent(system_context="Regras.")
    [(args, kwargs)] = calls["getter"]
    assert args == ()
    assert list(kwargs.items()) == [
        ("description", ""),
        ("contact_channels_text", ""),
        ("faq_text", ""),
        ("how_to_order", ""),
        ("system_context", "Regras."),
    ]
    calls["getter"].clear()
    usage.create_usage_agent(**{name: f"{name}!" for name in USAGE_TEXTS})
    assert list(calls["getter"][0][1].items()) == [(k, f"{p}!") for k, p in zip(GETTER_KEYWORDS, USAGE_TEXTS)]


def test_builder_gets_the_callers_values(calls):
    handoffs, guardrails = [Agent(name="Triage Agent")], []
    usage.create_usage_agent(handoffs, guardrails, "Uso", None, style_instructions="\n\nS", single_reply=2, model="m")
    kwargs = calls["builder"][0][1]
    assert kwargs["handoffs"] is handoffs and kwargs["guardrails"] is guardrails
    assert (kwargs["name"], kwargs["style_instructions"], kwargs["single_reply"], kwargs["model"]) == (
        "Uso", "\n\nS", True, "m",
    )
    assert "tools" not in kwargs


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: usage.create_usage_agent(tools=[]), "unexpected keyword argument 'tools'"),
        (lambda: usage.create_usage_agent(*[None] * 14), "positional arguments but 14 were given"),
        (lambda: usage.create_usage_agent(None, name="x", handoffs=None), "multiple values for argument 'handoffs'"),
        (lambda: usage.create_usage_agent(usage_description=None), "Argument 'usage_description' has incorrect type"),
        (lambda: usage.create_usage_agent(faq_text=MyStr("x")), "Argument 'faq_text' has incorrect type"),
        (lambda: usage.create_usage_agent(yaml_instructions=1, handoffs=()), "Argument 'handoffs' has incorrect type"),
    ],
)
def test_bad_calls_reach_neither_getter_nor_builder(calls, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert calls == {"getter": [], "builder": []}


def test_a_non_text_getter_result_fails_when_the_yaml_text_is_appended(calls, monkeypatch):
    monkeypatch.setattr(usage, "get_usage_prompt", lambda **kwargs: 5)
    with pytest.raises(TypeError):
        usage.create_usage_agent(faq_text="P", yaml_instructions="Extra.")
    assert calls["builder"] == []


def test_real_agent():
    agent = usage.create_usage_agent(how_to_order="Pelo aplicativo.", yaml_instructions="Fale do app.")
    expected = get_usage_prompt(
        description="", contact_channels_text="", faq_text="", how_to_order="Pelo aplicativo.", system_context=""
    )
    assert agent.instructions == f"{RECOMMENDED_PROMPT_PREFIX} {expected}\n\nFale do app."
    assert (agent.name, agent.handoff_description, agent.tools) == ("Usage Agent", HANDOFF, [])
