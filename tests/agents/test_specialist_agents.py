"""The five specialist factories: signatures, the base text they choose, what reaches the builder."""

from __future__ import annotations

import importlib
import inspect
from dataclasses import dataclass
from typing import Any, Dict, List, Tuple

import pytest
from agents import Agent

import zorvane.prompts as prompts
from zorvane.config import RECOMMENDED_PROMPT_PREFIX, SINGLE_REPLY_INSTRUCTION
from zorvane.models import ContextNote

GUARDRAILS = "Optional[List['GuardrailCallable']]"
LIST = "Optional[List[Any]]"


class MyStr(str):
    pass


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@dataclass(frozen=True)
class Spec:
    module: str
    factory: str
    type_name: str
    doc: str
    getter: str
    params: Tuple[Tuple[str, Any, Any], ...]  # name, annotation, default
    getter_keywords: Tuple[str, ...]
    builder_keywords: Tuple[str, ...]
    handoff_description: str

    def load(self):
        module = importlib.import_module(self.module)
        return module, getattr(module, self.factory)

    @property
    def names(self):
        return [p[0] for p in self.params]


def _common(name: str, single_reply: bool = True):
    params = [
        ("guardrails", GUARDRAILS, None),
        ("name", "str", name),
        ("custom_instructions", "Optional[str]", None),
        ("style_instructions", "str", ""),
    ]
    if single_reply:
        params.append(("single_reply", "bool", False))
    params.append(("model", "Optional[str]", None))
    return tuple(params)


SPECS = [
    Spec(
        "zorvane.agents.interview", "create_interview_agent", "InterviewAgent", "Interview Agent for Zorvane.",
        "get_interview_prompt",
        (("interview_template", "str", ""), ("interview_questions", "str", ""), ("handoffs", LIST, None),
         ("tools", LIST, None)) + _common("Interview Agent"),
        ("interview_template", "interview_questions"),
        ("handoffs", "tools", "guardrails", "style_instructions", "single_reply", "model"),
        "\n        Um agente de entrevista que pode entrevistar o usuário para obter informações relevantes.\n        ",
    ),
    Spec(
        "zorvane.agents.answer", "create_answer_agent", "AnswerAgent", "Answer Agent for Zorvane.",
        "get_answer_prompt",
        (("answer_template", "str", ""), ("handoffs", LIST, None)) + _common("Answer Agent")[:3]
        + (("context_defaults_values", "Optional[Dict[str, Any]]", None),
           ("context_defaults_announce_template", "Optional[str]", None)) + _common("Answer Agent")[3:],
        ("answer_template", "context_defaults_values", "context_defaults_announce_template"),
        ("handoffs", "guardrails", "style_instructions", "single_reply", "model"),
        "Agente responsável por sintetizar a resposta técnica final usando os dados coletados. Após concluir a "
        "orientação, deve acionar o handoff para o Triage Agent a fim de encerrar o caso.",
    ),
    Spec(
        "zorvane.agents.confirmation", "create_confirmation_agent", "ConfirmationAgent",
        "Confirmation Agent for Zorvane.", "get_confirmation_prompt",
        (("confirmation_about", "str", ""), ("confirmation_template", "str", ""), ("confirmation_format", "str", ""),
         ("handoffs", LIST, None)) + _common("Confirmation Agent"),
        ("confirmation_about", "confirmation_template", "confirmation_format"),
        ("handoffs", "guardrails", "style_instructions", "single_reply", "model"),
        "Agente especializado em confirmar ou negar hipóteses específicas do usuário, explicando o motivo da "
        "decisão com base nas regras e políticas conhecidas do produto ou processo.",
    ),
    Spec(
        "zorvane.agents.flow", "create_flow_agent", "FlowAgent", "Flow Agent for Zorvane.", "get_flow_prompt",
        (("flow_template", "str", ""), ("flow_keywords", "str", ""), ("handoffs", LIST, None)) + _common("Flow Agent"),
        ("flow_template", "flow_keywords"),
        ("handoffs", "guardrails", "style_instructions", "single_reply", "model"),
        "Agente que apresenta os topicos disponiveis quando a intencao do usuario nao esta clara.",
    ),
    Spec(
        "zorvane.agents.farewell", "create_farewell_agent", "FarewellAgent", "Farewell Agent for Zorvane",
        "get_farewell_prompt",
        (("custom_message", "Optional[str]", None), ("handoffs", LIST, None))
        + _common("Farewell Agent", single_reply=False),
        ("custom_message",),
        ("handoffs", "guardrails", "style_instructions", "model"),
        "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. Não realiza "
        "outras ações.",
    ),
]
IDS = [s.factory for s in SPECS]
WITH_SINGLE_REPLY = [s for s in SPECS if "single_reply" in s.names]


pytestmark = pytest.mark.usefixtures("plain_config")


@pytest.fixture
def recorder(monkeypatch):
    """Replaces the getter and the builder on a factory module with recorders."""

    class Recorder:
        def __init__(self):
            self.getter_calls: List[Tuple[tuple, Dict[str, Any]]] = []
            self.builder_calls: List[Tuple[tuple, Dict[str, Any]]] = []
            self.built = object()

        def install(self, spec: Spec, getter_result: Any = "BASE"):
            module, factory = spec.load()

            def getter(*args, **kwargs):
                self.getter_calls.append((args, kwargs))
                if isinstance(getter_result, BaseException):
                    raise getter_result
                return getter_result

            def builder(*args, **kwargs):
                self.builder_calls.append((args, kwargs))
                return self.built

            monkeypatch.setattr(module, spec.getter, getter)
            monkeypatch.setattr(module, "_build_agent", builder)
            return factory

    return Recorder()


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_published_signature_and_module_names(spec):
    module, factory = spec.load()
    sig = inspect.signature(factory)
    assert list(sig.parameters) == spec.names
    assert {p.kind for p in sig.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    for name, annotation, default in spec.params:
        assert (name, sig.parameters[name].annotation, sig.parameters[name].default) == (name, annotation, default)
    assert getattr(module, spec.type_name) == Agent[ContextNote]
    assert sig.return_annotation == spec.type_name
    assert module.__doc__.startswith(spec.doc)
    assert factory.__module__ == spec.module and factory.__name__ == spec.factory
    assert "Args:" in factory.__doc__ and all(n in factory.__doc__ for n in spec.names)
    # The guardrail type is only named in the annotations.
    assert not hasattr(module, "GuardrailCallable")
    assert module.Agent is Agent and module.ContextNote is ContextNote


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_default_call_hands_the_getters_text_and_the_defaults_to_the_builder(spec, recorder):
    factory = recorder.install(spec)
    assert factory() is recorder.built

    [(getter_args, getter_kwargs)] = recorder.getter_calls
    expected_getter = [(k, dict((n, d) for n, _, d in spec.params)[k]) for k in spec.getter_keywords]
    assert getter_args == () and list(getter_kwargs.items()) == expected_getter

    [(builder_args, builder_kwargs)] = recorder.builder_calls
    defaults = {n: d for n, _, d in spec.params}
    expected_builder = [
        ("name", defaults["name"]),
        ("instructions", "BASE"),
        ("handoff_description", spec.handoff_description),
    ] + [(k, defaults[k]) for k in spec.builder_keywords]
    assert builder_args == () and list(builder_kwargs.items()) == expected_builder
    if "single_reply" in builder_kwargs:
        assert builder_kwargs["single_reply"] is False


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_arguments_reach_getter_and_builder_as_given(spec, recorder):
    factory = recorder.install(spec)
    values = {name: f"valor de {name}" for name, annotation, _ in spec.params if annotation in ("str", "Optional[str]")}
    values.pop("custom_instructions")
    values["handoffs"] = [Agent(name="Triage Agent")]
    values["guardrails"] = []
    if "context_defaults_values" in spec.names:
        values["context_defaults_values"] = {"cidade": "Recife"}
    if "tools" in spec.names:
        values["tools"] = []

    factory(**values)

    getter_kwargs = recorder.getter_calls[0][1]
    for key in spec.getter_keywords:
        assert getter_kwargs[key] is values[key]
    builder_kwargs = recorder.builder_calls[0][1]
    for key in spec.builder_keywords:
        if key != "single_reply":
            assert builder_kwargs[key] is values[key]
    assert builder_kwargs["name"] is values["name"]


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_custom_instructions_replace_the_getter(spec, recorder):
    factory = recorder.install(spec, getter_result=AssertionError("getter must not run"))
    custom = "Instruções próprias do cliente.\n"
    factory(custom_instructions=custom)
    assert recorder.getter_calls == []
    assert recorder.builder_calls[0][1]["instructions"] is custom


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_empty_custom_instructions_count_as_not_given(spec, recorder):
    factory = recorder.install(spec)
    factory(custom_instructions="")
    assert len(recorder.getter_calls) == 1
    assert recorder.builder_calls[0][1]["instructions"] == "BASE"


@pytest.mark.parametrize("spec", WITH_SINGLE_REPLY, ids=[s.factory for s in WITH_SINGLE_REPLY])
@pytest.mark.parametrize(("value", "passed"), [(None, False), (1, True), ("", False), ([0], True), (True, True)])
def test_single_reply_reaches_the_builder_as_a_strict_bool(spec, recorder, value, passed):
    factory = recorder.install(spec)
    factory(single_reply=value)
    assert recorder.builder_calls[0][1]["single_reply"] is passed


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
@pytest.mark.parametrize(
    ("kwargs", "param", "expected", "got"),
    [
        ({"name": None}, "name", "str", "NoneType"),
        ({"handoffs": ()}, "handoffs", "list", "tuple"),
        ({"guardrails": "g"}, "guardrails", "list", "str"),
        ({"custom_instructions": MyStr("x")}, "custom_instructions", "str", "MyStr"),
        ({"style_instructions": None}, "style_instructions", "str", "NoneType"),
        ({"model": 1.5}, "model", "str", "float"),
        # Parameter order decides which mismatch is reported.
        ({"model": 1.5, "handoffs": ()}, "handoffs", "list", "tuple"),
    ],
)
def test_type_errors_come_before_any_call(spec, recorder, kwargs, param, expected, got):
    factory = recorder.install(spec)
    with pytest.raises(TypeError) as info:
        factory(**kwargs)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert recorder.getter_calls == [] and recorder.builder_calls == []


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_a_text_subclass_for_the_first_text_parameter_is_refused(spec, recorder):
    factory = recorder.install(spec)
    first = spec.names[0]
    with pytest.raises(TypeError, match=rf"^Argument '{first}' has incorrect type \(expected str, got MyStr\)$"):
        factory(MyStr("x"))


@pytest.mark.parametrize("spec", WITH_SINGLE_REPLY, ids=[s.factory for s in WITH_SINGLE_REPLY])
def test_a_failing_truth_test_of_single_reply_wins_over_type_errors(spec, recorder):
    factory = recorder.install(spec)
    with pytest.raises(ZeroDivisionError):
        factory(name=None, single_reply=BadBool())


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_call_shape_errors(spec, recorder):
    factory = recorder.install(spec)
    with pytest.raises(TypeError, match="positional arguments? but"):
        factory(*([""] * (len(spec.names) + 1)))
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        factory(*([None] * spec.names.index("name")), "A", name="B")
    with pytest.raises(TypeError, match="unexpected keyword argument 'output_type'"):
        factory(output_type=str)
    if "tools" not in spec.names:
        with pytest.raises(TypeError, match="unexpected keyword argument 'tools'"):
            factory(tools=[])
    assert recorder.builder_calls == []


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_getter_errors_pass_through_unchanged(spec, recorder):
    error = LookupError("template quebrado")
    factory = recorder.install(spec, getter_result=error)
    with pytest.raises(LookupError) as info:
        factory()
    assert info.value is error


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_a_non_text_getter_result_is_refused_by_the_builder(spec, monkeypatch):
    module, factory = spec.load()
    monkeypatch.setattr(module, spec.getter, lambda **kwargs: ["not", "text"])
    with pytest.raises(TypeError, match=r"^Argument 'instructions' has incorrect type \(expected str, got list\)$"):
        factory()


@pytest.mark.parametrize("spec", SPECS, ids=IDS)
def test_real_build_composes_the_packages_prompt(spec):
    module, factory = spec.load()
    getter = getattr(prompts, spec.getter)
    agent = factory()
    assert isinstance(agent, Agent) and agent.__orig_class__ == Agent[ContextNote]
    assert agent.name == dict((n, d) for n, _, d in spec.params)["name"]
    assert agent.handoff_description == spec.handoff_description
    assert agent.instructions == f"{RECOMMENDED_PROMPT_PREFIX} {getter()}"
    assert agent.tools == [] and agent.handoffs == [] and agent.input_guardrails == [] and agent.model is None


def test_interview_handoff_description_keeps_its_indentation():
    from zorvane.agents.interview import create_interview_agent

    description = create_interview_agent().handoff_description
    assert len(description) == 107
    assert description.startswith("\n" + " " * 8 + "Um agente") and description.endswith(".\n" + " " * 8)


def test_only_the_interview_agent_takes_tools():
    from zorvane.agents.interview import create_interview_agent
    from zorvane.agents.slotbook import SLOTBOOK

    tools = list(SLOTBOOK)
    agent = create_interview_agent(tools=tools, model="modelo-y")
    assert agent.tools is tools and agent.model == "modelo-y"


def test_answer_defaults_reach_the_real_prompt():
    from zorvane.agents.answer import create_answer_agent

    agent = create_answer_agent(
        answer_template="Responda em tópicos.",
        context_defaults_values={"cidade": "Recife"},
        context_defaults_announce_template="Considerei {cidade}.",
    )
    assert "cidade: Recife" in agent.instructions and "Considerei Recife." in agent.instructions
    custom = create_answer_agent(custom_instructions="Só isto.", context_defaults_values={"cidade": "Recife"})
    assert custom.instructions == f"{RECOMMENDED_PROMPT_PREFIX} Só isto."


def test_farewell_message_and_its_override():
    from zorvane.agents.farewell import create_farewell_agent

    assert "Até a próxima, equipe Zorva!" in create_farewell_agent("Até a próxima, equipe Zorva!").instructions
    assert prompts.DEFAULT_FAREWELL_MESSAGE in create_farewell_agent().instructions
    custom = create_farewell_agent(custom_message="Tchau!", custom_instructions="Despeça-se.")
    assert custom.instructions == f"{RECOMMENDED_PROMPT_PREFIX} Despeça-se."


@pytest.mark.parametrize("spec", WITH_SINGLE_REPLY, ids=[s.factory for s in WITH_SINGLE_REPLY])
def test_style_and_single_reply_through_the_real_builder(spec):
    _, factory = spec.load()
    style = "\n\n## Estilo de Comunicação\nSeja breve."
    agent = factory(custom_instructions="Base.", style_instructions=style, single_reply=True)
    assert agent.instructions == f"{RECOMMENDED_PROMPT_PREFIX} Base.{style}{SINGLE_REPLY_INSTRUCTION}"


def test_farewell_never_gets_the_single_reply_text():
    from zorvane.agents.farewell import create_farewell_agent

    assert SINGLE_REPLY_INSTRUCTION not in create_farewell_agent(style_instructions="\n\nx").instructions
