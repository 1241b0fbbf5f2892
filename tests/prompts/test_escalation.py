"""The escalation agent's prompt: its step sections, its assembly and its builder."""

from __future__ import annotations

import dataclasses
import inspect

import pytest

from zorvane.prompts import escalation as esc

STEPS = ["READ", "IDENTIFY", "COLLECT", "VERIFY", "REGISTER", "INFORM", "OUTPUT"]
STEP_CONSTANTS = [f"ESCALATION_{name}" for name in STEPS]
CONSTANTS = ["ESCALATION_INTRO", "ESCALATION_MODULES", *STEP_CONSTANTS, "DEFAULT_ESCALATION_TRIGGERS"]

INTERNAL = "- (Raciocínio interno) "
TO_USER = "- (Mensagem ao usuário) "

DEFAULT = esc.get_escalation_prompt()
TAIL = "\n".join(getattr(esc, name) for name in ["ESCALATION_MODULES", *STEP_CONSTANTS])


def test_constants_in_order_and_framed_by_line_breaks():
    names = [name for name in vars(esc) if name.isupper() or name == "EscalationPromptBuilder"]
    assert names[: len(CONSTANTS) + 1] == [*CONSTANTS, "EscalationPromptBuilder"]
    for name in CONSTANTS:
        value = getattr(esc, name)
        assert type(value) is str and value.startswith("\n") and value.endswith("\n"), name


def test_quoted_lines():
    assert esc.ESCALATION_INTRO == (
        "\nVocê é o Agente de Escalação, responsável por transferir conversas para atendimento humano.\n"
        "Sua função é garantir que o usuário receba o suporte adequado quando o sistema automatizado não "
        "consegue resolver.\n"
    )
    assert esc.ESCALATION_MODULES == (
        "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha "
        "nada ao usuário):\n"
        "[READ] - [IDENTIFY] - [COLLECT] - [VERIFY] - [REGISTER] - [INFORM] - [OUTPUT]\n"
    )


def test_default_triggers():
    assert esc.DEFAULT_ESCALATION_TRIGGERS == (
        "\n## Gatilhos de Escalação\n\n"
        "### Solicitações Explícitas\n"
        '- "quero falar com um humano"\n- "atendente humano"\n- "falar com uma pessoa"\n'
        '- "transferir para atendente"\n- "pessoa real"\n\n'
        "### Frustração do Usuário\n"
        '- "você não está me ajudando"\n- "isso não resolve"\n- "já tentei de tudo"\n'
        '- "não funciona"\n- "estou frustrado"\n\n'
        "### Tópicos Não Cobertos\n"
        "- Questões jurídicas\n- Cancelamento de contrato\n- Reclamações formais graves\n"
        "- Processos administrativos\n"
    )


# step, (internal bullets, user bullets, sub-bullets), literal tokens of the section.
SECTIONS = [
    ("READ", (2, 0, 0), []),
    ("IDENTIFY", (1, 0, 5), ['("quero falar com um humano")']),
    ("COLLECT", (1, 0, 4), ["(normal ou urgente)"]),
    ("VERIFY", (3, 0, 0), []),
    ("REGISTER", (2, 0, 0), [" registrar_escalacao "]),
    ("INFORM", (1, 0, 4), []),
    ("OUTPUT", (0, 3, 0), []),
]


@pytest.mark.parametrize(("step", "counts", "tokens"), SECTIONS, ids=[s[0] for s in SECTIONS])
def test_step_section(step, counts, tokens):
    text = getattr(esc, f"ESCALATION_{step}")
    lines = text.split("\n")
    assert lines[0] == "" and lines[1] == f"[{step}]" and lines[-1] == ""
    body = lines[2:-1]
    internal = sum(line.startswith(INTERNAL) for line in body)
    to_user = sum(line.startswith(TO_USER) for line in body)
    sub = sum(line.startswith("  - ") for line in body)
    # Every line is a tagged bullet or a sub-bullet of one.
    assert (internal, to_user, sub) == counts and internal + to_user + sub == len(body)
    for token in tokens:
        assert token in text
    assert "`" not in text


def test_default_layout():
    assert DEFAULT.startswith("\n\n" + esc.ESCALATION_INTRO.split("\n")[1] + "\n")
    assert esc.DEFAULT_ESCALATION_TRIGGERS in DEFAULT
    assert "## Canais Disponíveis" not in DEFAULT
    assert DEFAULT.endswith("\n" + TAIL)
    assert DEFAULT.endswith("tranquilize o usuário quanto ao atendimento.\n")
    # Triggers' own line break, the separator, the empty channels part's
    # separator, the guidelines' leading line break.
    assert "- Processos administrativos\n\n\n\n## Diretrizes\n" in DEFAULT
    for heading in ("## Seu Papel", "## Quando Escalar", "## Diretrizes", "## Tom de Voz"):
        assert DEFAULT.count(f"\n{heading}\n\n") == 1, heading
    order = [DEFAULT.index(h) for h in ("## Seu Papel", "## Gatilhos", "## Diretrizes", "## Tom de Voz", "[READ]\n")]
    assert order == sorted(order)


def _head_and_rest(text):
    # The intro part ends with the last "when to escalate" bullet.
    marker = "## Quando Escalar\n\n"
    start = text.index(marker) + len(marker)
    end = text.index("\n", text.index("críticas", start)) + 1
    return text[:end], text[end:]


CHANNELS = "- Telefone: 0800 000 0000\n- Chat: acme.com.br/chat"


@pytest.mark.parametrize(
    ("kwargs", "after_intro"),
    [
        ({}, "\n" + esc.DEFAULT_ESCALATION_TRIGGERS + "\n" + "" + "\n"),
        (
            {"escalation_channels": CHANNELS},
            "\n" + esc.DEFAULT_ESCALATION_TRIGGERS + "\n" + "\n## Canais Disponíveis\n\n" + CHANNELS + "\n" + "\n",
        ),
        # Custom triggers replace the whole block and are used exactly as given.
        ({"escalation_triggers": "Gatilho único"}, "\nGatilho único\n\n"),
        ({"escalation_triggers": "  "}, "\n  \n\n"),
        (
            {"escalation_triggers": "T\n", "escalation_channels": " "},
            "\nT\n\n\n## Canais Disponíveis\n\n \n\n",
        ),
    ],
    ids=["default", "channels", "custom-triggers", "blank-triggers", "both"],
)
def test_assembly(kwargs, after_intro):
    text = esc.get_escalation_prompt(**kwargs)
    head, rest = _head_and_rest(text)
    assert head == _head_and_rest(DEFAULT)[0]
    assert head.startswith("\n" + esc.ESCALATION_INTRO + "\n\n## Seu Papel\n")
    assert rest.startswith(after_intro)
    guidelines = rest[len(after_intro):]
    assert guidelines.startswith("\n## Diretrizes\n\n")
    assert guidelines.endswith("\n" + TAIL)
    if kwargs.get("escalation_triggers"):
        assert "## Gatilhos de Escalação" not in text


def test_positional_arguments():
    assert esc.get_escalation_prompt("T", "C") == esc.get_escalation_prompt(
        escalation_channels="C", escalation_triggers="T"
    )


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("kwargs", "param", "got"),
    [
        ({"escalation_triggers": None}, "escalation_triggers", "NoneType"),
        ({"escalation_channels": None}, "escalation_channels", "NoneType"),
        ({"escalation_channels": ["tel"]}, "escalation_channels", "list"),
        ({"escalation_triggers": MyStr("x")}, "escalation_triggers", "MyStr"),
    ],
)
def test_wrong_types_name_the_parameter(kwargs, param, got):
    message = rf"^Argument '{param}' has incorrect type \(expected str, got {got}\)$"
    with pytest.raises(TypeError, match=message):
        esc.get_escalation_prompt(**kwargs)
    with pytest.raises(TypeError, match=message):
        esc.EscalationPromptBuilder(**kwargs).build()


def test_no_other_arguments():
    with pytest.raises(TypeError):
        esc.get_escalation_prompt("", "", "")
    with pytest.raises(TypeError):
        esc.get_escalation_prompt(channels="x")


def test_signature_and_docs():
    assert str(inspect.signature(esc.get_escalation_prompt)) == (
        "(escalation_triggers: 'str' = '', escalation_channels: 'str' = '') -> 'str'"
    )
    assert esc.__doc__ == "Escalation Agent prompts."
    assert esc.EscalationPromptBuilder.build.__doc__ == "Build the complete escalation agent prompt."


def test_builder_is_a_dataclass():
    cls = esc.EscalationPromptBuilder
    assert dataclasses.is_dataclass(cls)
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(cls)] == [
        ("escalation_triggers", "str", ""),
        ("escalation_channels", "str", ""),
    ]
    assert cls.__doc__ == "Builder for Escalation Agent prompts."
    assert (cls.__module__, cls.__qualname__) == ("zorvane.prompts.escalation", "EscalationPromptBuilder")
    assert cls("T") == cls(escalation_triggers="T") != cls()
    assert repr(cls("T", "C")) == "EscalationPromptBuilder(escalation_triggers='T', escalation_channels='C')"
    assert str(inspect.signature(cls.build)) == "(self) -> 'str'"


@pytest.mark.parametrize(
    "fields",
    [{}, {"escalation_channels": CHANNELS}, {"escalation_triggers": "T", "escalation_channels": "C"}],
)
def test_builder_builds_what_the_getter_builds(fields):
    assert esc.EscalationPromptBuilder(**fields).build() == esc.get_escalation_prompt(**fields)


def test_builder_calls_the_module_getter(monkeypatch):
    calls = []

    def getter(**kwargs):
        calls.append(kwargs)
        return "built"

    monkeypatch.setattr(esc, "get_escalation_prompt", getter)
    assert esc.EscalationPromptBuilder("T", "C").build() == "built"
    assert calls == [{"escalation_triggers": "T", "escalation_channels": "C"}]


def test_subclass_builds_too():
    @dataclasses.dataclass
    class Branded(esc.EscalationPromptBuilder):
        brand: str = "Acme"

    assert Branded(escalation_channels="C").build() == esc.get_escalation_prompt(escalation_channels="C")


def test_reexported_by_the_prompts_package():
    import zorvane.prompts

    assert zorvane.prompts.get_escalation_prompt is esc.get_escalation_prompt
