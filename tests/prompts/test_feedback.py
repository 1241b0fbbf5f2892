"""Feedback agent instructions: ticket types, protocol configuration and step sections."""

from __future__ import annotations

import dataclasses
import inspect
import re

import pytest

from support.stepprompts import DIALECTS, INTERNAL, TO_USER, assert_in_order, assert_reshaped, assert_step_section
from zorvane.prompts import feedback as fb

SLA = "Retornaremos em até 24h úteis."
TYPE_LINES = {
    "duvida": "\u2753 **Dúvida** - Pergunta que precisa de pesquisa ou análise",
    "feedback": "\U0001F4AC **Feedback** - Opinião sobre produto ou serviço",
    "reclamacao": "\U0001F4E2 **Reclamação** - Insatisfação formal (prioridade alta)",
    "sugestao": "\U0001F4A1 **Sugestão** - Ideia de melhoria",
    "elogio": "\u2B50 **Elogio** - Agradecimento ou reconhecimento",
    "problema": "\u26A0\uFE0F **Problema** - Bug, erro técnico ou falha (prioridade alta)",
    "outro": "\U0001F4CB **Outro** - Outros tipos de solicitação",
}
DEFAULT_LINES = [TYPE_LINES[key] for key in ("duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema")]
STEP_NAMES = ["FEEDBACK_MODULES", "FEEDBACK_READ", "FEEDBACK_CLASSIFY", "FEEDBACK_COLLECT", "FEEDBACK_VALIDATE",
              "FEEDBACK_CREATE", "FEEDBACK_CONFIRM", "FEEDBACK_OUTPUT"]


def type_lines(text: str) -> list[str]:
    """The lines between the "## Tipos de Ticket" heading and the required-data block."""
    block = text.split("## Tipos de Ticket\n\n", 1)[1].split("\n\n## Informações Necessárias\n", 1)[0]
    return block.split("\n")


def configuration(text: str) -> list[str]:
    block = text.split("\n## Configuração\n\n", 1)[1].split("\n\n", 1)[0]
    return block.split("\n")


# -- the fixed sections ---------------------------------------------------------


@pytest.mark.parametrize(
    "name, marker, tags",
    [
        ("FEEDBACK_READ", "[READ]", [INTERNAL] * 2),
        ("FEEDBACK_CLASSIFY", "[CLASSIFY]", [INTERNAL] * 2),
        ("FEEDBACK_COLLECT", "[COLLECT]", [INTERNAL] * 2),
        ("FEEDBACK_VALIDATE", "[VALIDATE]", [INTERNAL] * 2),
        ("FEEDBACK_CREATE", "[CREATE]", [INTERNAL] * 3),
        ("FEEDBACK_CONFIRM", "[CONFIRM]", [INTERNAL]),
        ("FEEDBACK_OUTPUT", "[OUTPUT]", [TO_USER] * 4),
    ],
)
def test_step_sections_are_marked_and_tagged(name, marker, tags):
    assert_step_section(getattr(fb, name), marker, tags)


def test_fixed_texts():
    assert fb.FEEDBACK_INTRO == (
        "\nVocê é o Agente de Feedback, responsável por registrar solicitações dos usuários.\n"
        "Sua função é coletar informações e criar tickets para acompanhamento posterior.\n"
    )
    assert fb.FEEDBACK_MODULES == (
        "\nDeve seguir as seguintes etapas de forma sequencial (todas são raciocínio interno; não exponha nada ao "
        "usuário):\n[READ] - [CLASSIFY] - [COLLECT] - [VALIDATE] - [CREATE] - [CONFIRM] - [OUTPUT]\n"
    )
    create = assert_step_section(fb.FEEDBACK_CREATE, "[CREATE]", [INTERNAL] * 3)
    assert "criar_ticket" in create[0] and "enviar_email_confirmacao" in create[2]
    assert not re.search(r"[`\"](criar_ticket|enviar_email_confirmacao)", fb.FEEDBACK_CREATE)
    classify = fb.FEEDBACK_CLASSIFY
    assert_in_order(classify, ["**Dúvida**", "**Feedback**", "**Reclamação**", "**Sugestão**", "**Elogio**",
                               "**Problema**", "ALTA", "NORMAL", "BAIXA"])
    assert len(fb.FEEDBACK_CONFIRM.strip("\n").split("\n")) == 6  # marker, bullet, four sub-bullets
    assert fb.DEFAULT_TICKET_TYPES == ["duvida", "feedback", "reclamacao", "sugestao", "elogio", "problema"]
    assert fb.__doc__ == "Feedback Agent prompts."


# -- the prompt ---------------------------------------------------------------


def test_default_layout():
    text = fb.get_feedback_prompt()
    assert text.startswith("\n\nVocê é o Agente de Feedback")
    assert type_lines(text) == DEFAULT_LINES
    assert configuration(text) == [
        "- **Prefixo do protocolo**: TKT",
        "- **Formato**: TKT-YYYYMMDD-XXXXXX",
        f"- **SLA**: {SLA}",
    ]
    # intro part, configuration, guidelines, then the eight step constants, one line break apart
    steps = "\n".join(getattr(fb, name) for name in STEP_NAMES)
    assert text.endswith("\n" + steps)
    assert_in_order(text, [
        "\n\n## Seu Papel\n\n", "**Identificar**", "**Coletar**", "**Criar**", "**Enviar**", "**Informar**",
        "\n\n## Tipos de Ticket\n\n", "\n\n## Informações Necessárias\n\n### Obrigatórias\n",
        "**Tipo**", "**Descrição**", "**Email**", "\n\n### Opcionais\n",
        "\n\n\n## Configuração\n\n", "\n\n\n## Fluxo de Atendimento\n\n", "`criar_ticket`",
        "`enviar_email_confirmacao`", "\n\n## Prioridades Automáticas\n\n", "→ ALTA", "→ NORMAL", "→ BAIXA",
        "\n\n## Tom de Voz\n\n", "\n\n## Frases Úteis\n\n", "\n\n\nDeve seguir as seguintes etapas",
    ])
    assert "Outro" not in text and "Atendimento" not in text.replace("## Fluxo de Atendimento", "")


@pytest.mark.parametrize(
    "types, lines",
    [
        (None, DEFAULT_LINES),
        ([], DEFAULT_LINES),
        (["outro"], [TYPE_LINES["outro"]]),
        (["problema", "duvida", "duvida"], [TYPE_LINES["problema"], TYPE_LINES["duvida"], TYPE_LINES["duvida"]]),
        # Only the exact key matches; anything else is listed as written, as str.format writes it.
        (["Duvida", "dúvida", " elogio", "cancelamento", 7, None], ["- Duvida", "- dúvida", "-  elogio",
                                                                     "- cancelamento", "- 7", "- None"]),
        ([["duvida"], {"k": 1}], ["- ['duvida']", "- {'k': 1}"]),
        (["elogio\nreclamacao"], ["- elogio", "reclamacao"]),
    ],
)
def test_ticket_type_lines(types, lines):
    assert type_lines(fb.get_feedback_prompt(types)) == lines


def test_type_lines_match_by_equality_not_identity():
    class Key(str):
        pass

    assert type_lines(fb.get_feedback_prompt([Key("sugestao")])) == [TYPE_LINES["sugestao"]]


@pytest.mark.parametrize(
    "prefix, sla, lines",
    [
        ("ACME", "Em até 2 dias.", ["- **Prefixo do protocolo**: ACME", "- **Formato**: ACME-YYYYMMDD-XXXXXX",
                                    "- **SLA**: Em até 2 dias."]),
        ("", "", ["- **Prefixo do protocolo**: ", "- **Formato**: -YYYYMMDD-XXXXXX", "- **SLA**: "]),
        (" P ", " ", ["- **Prefixo do protocolo**:  P ", "- **Formato**:  P -YYYYMMDD-XXXXXX", "- **SLA**:  "]),
    ],
)
def test_configuration_uses_prefix_twice_and_sla_unchanged(prefix, sla, lines):
    assert configuration(fb.get_feedback_prompt(protocol_prefix=prefix, sla_message=sla)) == lines


def test_brand_name_is_checked_but_not_written():
    assert fb.get_feedback_prompt(brand_name="Loja Zé") == fb.get_feedback_prompt() == fb.get_feedback_prompt(
        None, "TKT", "", SLA)
    assert "Loja Zé" not in fb.get_feedback_prompt(brand_name="Loja Zé")


@pytest.mark.parametrize(
    "kwargs, param, expected, got",
    [
        ({"ticket_types": ("duvida",)}, "ticket_types", "list", "tuple"),
        ({"ticket_types": "duvida"}, "ticket_types", "list", "str"),
        ({"protocol_prefix": None}, "protocol_prefix", "str", "NoneType"),
        ({"brand_name": None}, "brand_name", "str", "NoneType"),
        ({"sla_message": None}, "sla_message", "str", "NoneType"),
        ({"sla_message": 24}, "sla_message", "str", "int"),
        ({"protocol_prefix": type("Prefix", (str,), {})("TKT")}, "protocol_prefix", "str", "Prefix"),
    ],
)
def test_wrong_types_name_the_parameter(kwargs, param, expected, got):
    message = f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as info:
        fb.get_feedback_prompt(**kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        fb.FeedbackPromptBuilder(**kwargs).build()
    assert str(info.value) == message


def test_the_feedback_desk_call():
    # The feedback desk passes every argument by name and relies on a text result.
    text = fb.get_feedback_prompt(ticket_types=["reclamacao", "outro"], protocol_prefix="SAC",
                                  brand_name="Marca", sla_message="Resposta em 48h.")
    assert type(text) is str
    assert type_lines(text) == [TYPE_LINES["reclamacao"], TYPE_LINES["outro"]]
    assert "- **Formato**: SAC-YYYYMMDD-XXXXXX" in configuration(text)
    sig = inspect.signature(fb.get_feedback_prompt)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("ticket_types", None), ("protocol_prefix", "TKT"), ("brand_name", "Atendimento"), ("sla_message", SLA)]
    assert fb.get_feedback_prompt(["outro"], "SAC", "Marca", "Resposta em 48h.") == fb.get_feedback_prompt(
        ticket_types=["outro"], protocol_prefix="SAC", brand_name="Marca", sla_message="Resposta em 48h.")


def test_default_types_are_read_from_the_module(monkeypatch):
    monkeypatch.setattr(fb, "DEFAULT_TICKET_TYPES", ["elogio"])
    assert type_lines(fb.get_feedback_prompt()) == [TYPE_LINES["elogio"]]


# -- builder ------------------------------------------------------------------


def test_builder_record_and_build():
    B = fb.FeedbackPromptBuilder
    assert dataclasses.is_dataclass(B) and B.__doc__ == "Builder for Feedback Agent prompts."
    assert [(f.name, f.default) for f in dataclasses.fields(B)] == [
        ("ticket_types", None), ("protocol_prefix", "TKT"), ("brand_name", "Atendimento"), ("sla_message", SLA)]
    assert B() == B(None, "TKT", "Atendimento", SLA) != B(protocol_prefix="X")
    assert repr(B()) == f"FeedbackPromptBuilder(ticket_types=None, protocol_prefix='TKT', brand_name='Atendimento', " \
                        f"sla_message='{SLA}')"
    assert B().build() == fb.get_feedback_prompt()
    builder = B(["outro"], "SAC", "Marca", "48h")
    assert builder.build() == fb.get_feedback_prompt(["outro"], "SAC", "Marca", "48h")
    builder.protocol_prefix = "NEW"
    assert "NEW-YYYYMMDD-XXXXXX" in builder.build()


def test_build_calls_the_module_getter(monkeypatch):
    calls = []
    monkeypatch.setattr(fb, "get_feedback_prompt", lambda **kw: calls.append(kw) or "patched")
    assert fb.FeedbackPromptBuilder(["duvida"], "P", "B", "S").build() == "patched"
    assert calls == [{"ticket_types": ["duvida"], "protocol_prefix": "P", "brand_name": "B", "sla_message": "S"}]


# -- dialects -----------------------------------------------------------------


@pytest.mark.parametrize("dialect", DIALECTS)
def test_dialects_keep_every_section_tag_and_tool(dialect):
    text = fb.get_feedback_prompt(["reclamacao", "outro"], protocol_prefix="SAC")
    sections = ["READ", "CLASSIFY", "COLLECT", "VALIDATE", "CREATE", "CONFIRM", "OUTPUT"]
    keep = ["criar_ticket", "enviar_email_confirmacao", "SAC-YYYYMMDD-XXXXXX", TYPE_LINES["outro"],
            TYPE_LINES["reclamacao"], "## Configuração"]
    assert_reshaped(text, dialect, sections, keep)
