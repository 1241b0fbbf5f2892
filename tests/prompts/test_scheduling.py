"""Scheduling agent instructions: fixed steps, switched-off write actions and attendance locations."""

from __future__ import annotations

import collections.abc
import dataclasses
import inspect
import subprocess
import sys
import types

import pytest

from support.stepprompts import DIALECTS, assert_reshaped
from zorvane.prompts import scheduling as sc
from zorvane.templates import Location

ACTIONS = ["create_appointment", "reschedule_appointment", "cancel_appointment"]
ENABLED = {
    "create_appointment": "Marcar novos agendamentos.",
    "reschedule_appointment": "Remarcar agendamentos existentes.",
    "cancel_appointment": "Cancelar agendamentos existentes.",
}
DISABLED = {
    "create_appointment": "Marcar novos agendamentos: oriente o usuário a entrar em contato direto com o "
    "estabelecimento responsável para abrir um agendamento.",
    "reschedule_appointment": "Remarcar agendamentos existentes: oriente o usuário a entrar em contato direto com "
    "o estabelecimento responsável para remarcar.",
    "cancel_appointment": "Cancelar agendamentos existentes: oriente o usuário a entrar em contato direto com o "
    "estabelecimento responsável para cancelar.",
}
AVAILABLE_HEAD = [
    "[AÇÕES PERMITIDAS]",
    "As seguintes ações de agendamento ESTÃO habilitadas neste atendimento e você DEVE atendê-las normalmente "
    "quando solicitadas:",
    "- Consultar horários disponíveis.",
]
UNAVAILABLE_HEAD = ["[AÇÕES NÃO DISPONÍVEIS]", "As seguintes ações NÃO estão habilitadas neste atendimento:"]
STEP_NAMES = ["SCHEDULING_MODULES", "SCHEDULING_READ", "SCHEDULING_INTENT", "SCHEDULING_GATHER", "SCHEDULING_TOOL",
              "SCHEDULING_CONFIRM"]


def parts(text: str) -> list[str]:
    """The prompt's sections without their own leading and trailing line breaks.

    Every section begins and ends with a line break and the sections are
    joined by one more, so two sections meet at exactly three line breaks.
    """
    assert text.startswith("\n") and text.endswith("\n")
    return text[1:-1].split("\n\n\n")


def after_output(text: str) -> list[str]:
    """The lines that follow the output step: the optional blocks."""
    return text.split(sc.SCHEDULING_OUTPUT, 1)[1].split("\n")


def bullets(section: str) -> list[str]:
    lines = section.strip("\n").split("\n")
    assert all(line.startswith("- ") for line in lines[1:]), lines
    return lines[1:]


def restrictions(disabled: list[str]) -> list[str]:
    """Expected lines of the restrictions block, the rules part taken from the prompt itself."""
    enabled = [name for name in ACTIONS if name not in disabled]
    return (["", ""] + AVAILABLE_HEAD + ["- " + ENABLED[name] for name in enabled] + [""] + UNAVAILABLE_HEAD
            + ["- " + DISABLED[name] for name in ACTIONS if name in disabled] + [""])


def rules(lines: list[str]) -> list[str]:
    start = lines.index("[REGRAS DE RESTRIÇÃO]")
    return lines[start + 1 : start + 5]


# -- fixed texts --------------------------------------------------------------


def test_quoted_constants():
    assert sc.SCHEDULING_MODULES == (
        "\nEtapas (raciocínio interno; não exponha ao usuário):\n"
        "[READ] - [INTENT] - [GATHER] - [TOOL] - [CONFIRM] - [OUTPUT]\n"
    )
    assert sc.SCHEDULING_READ == (
        "\n[READ]\n- Leia a mensagem do usuário e identifique se trata de marcar, remarcar, cancelar ou consultar "
        "horários.\n"
    )
    assert sc.DEFAULT_SCHEDULING_ABOUT == (
        "Agente especializado em agendamentos. Identifica a intenção do usuário (consultar horários, marcar, "
        "cancelar ou remarcar) e dispara a ferramenta correspondente apenas após reunir os dados necessários."
    )
    assert sc.DEFAULT_SCHEDULING_TEMPLATE == (
        "1. Identifique a intenção (consultar/marcar/cancelar/remarcar).\n"
        "2. Reúna os campos críticos antes de qualquer ferramenta.\n"
        "3. Dispare a ferramenta correspondente UMA vez.\n"
        "4. Resuma o resultado ao usuário em linguagem natural."
    )
    assert sc.DEFAULT_SCHEDULING_FORMAT == (
        "Mensagens curtas e claras. Em consultas de horários, liste os slots em bullets. Em ações de escrita, "
        "confirme o pedido sem prometer conclusão imediata."
    )
    assert sc._ACTION_LABELS == {
        "create_appointment": "marcar novos agendamentos",
        "reschedule_appointment": "remarcar agendamentos existentes",
        "cancel_appointment": "cancelar agendamentos existentes",
    }
    assert (sc._ENABLED_BULLETS, sc._DISABLED_BULLETS) == (ENABLED, DISABLED)
    assert [list(table) for table in (sc._ACTION_LABELS, sc._ENABLED_BULLETS, sc._DISABLED_BULLETS)] == [ACTIONS] * 3
    assert list(sc._ALL_TOGGLEABLE) == ACTIONS


@pytest.mark.parametrize(
    "name, marker, count, tokens",
    [
        ("SCHEDULING_INTENT", "[INTENT]", 2, [
            "- Classifique a intenção em uma de: list_available_slots, create_appointment, cancel_appointment, "
            "reschedule_appointment.", "ANTES"]),
        ("SCHEDULING_GATHER", "[GATHER]", 2, ["NECESSÁRIOS", "NUNCA"]),
        ("SCHEDULING_TOOL", "[TOOL]", 3, ["UMA vez", '{"status": "pending_client_persist", ...}', "NÃO"]),
        ("SCHEDULING_CONFIRM", "[CONFIRM]", 2, ['"agendamento solicitado"', '"vou cancelar agora"',
                                                "list_available_slots"]),
        ("SCHEDULING_OUTPUT", "[OUTPUT]", 3, ['"ferramentas"', '"tools"', '"stubs"', "(create/cancel/reschedule)"]),
    ],
)
def test_step_sections(name, marker, count, tokens):
    section = getattr(sc, name)
    assert section.startswith(f"\n{marker}\n") and section.endswith("\n")
    assert len(bullets(section)) == count
    for token in tokens:
        assert token in section


def test_fallback_block():
    lines = sc._FALLBACK_ALL_OFF.split("\n")
    assert lines[:3] == ["", "[INDISPONÍVEL]",
                         "Nenhuma operação de escrita (marcar, remarcar ou cancelar) está habilitada neste atendimento."]
    assert len(lines) == 7 and all(line.startswith("- ") for line in lines[3:6])
    assert lines[-1] == "" and lines[-2].count("NUNCA") == 2


# -- the prompt without options -----------------------------------------------


def test_default_layout():
    got = parts(sc.get_scheduling_prompt())
    assert len(got) == 10
    intro = got[0].split("\n")
    assert intro[0] == "Você é um agente de agendamento especializado."
    assert "triage_agent" in intro[2] and intro[3:] == ["", "Escopo de atuação:", sc.DEFAULT_SCHEDULING_ABOUT]
    assert got[1:7] == [getattr(sc, name)[1:-1] for name in STEP_NAMES]
    assert got[7:] == ["[TEMPLATE]\n" + sc.DEFAULT_SCHEDULING_TEMPLATE, "[FORMAT]\n" + sc.DEFAULT_SCHEDULING_FORMAT,
                       sc.SCHEDULING_OUTPUT[1:-1]]
    assert sc.get_scheduling_prompt().endswith(sc.SCHEDULING_OUTPUT)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"scheduling_about": ""}, {}),
        ({"scheduling_about": " "}, {0: "Escopo de atuação:\n "}),
        ({"scheduling_about": "Clínica X"}, {0: "Escopo de atuação:\nClínica X"}),
        ({"scheduling_template": "  passo único  "}, {7: "[TEMPLATE]\n  passo único  "}),
        ({"scheduling_format": "Use tópicos."}, {8: "[FORMAT]\nUse tópicos."}),
        ({"scheduling_template": "a\nb", "scheduling_format": "\t"}, {7: "[TEMPLATE]\na\nb", 8: "[FORMAT]\n\t"}),
    ],
)
def test_texts_replace_the_defaults_only_when_non_empty(kwargs, expected):
    default = parts(sc.get_scheduling_prompt())
    got = parts(sc.get_scheduling_prompt(**kwargs))
    assert len(got) == 10
    for index, part in enumerate(got):
        if index not in expected:
            assert part == default[index]
        elif index == 0:
            assert part.endswith("\n" + expected[0])
            assert part.rsplit("\n", 2)[0] == default[0].rsplit("\n", 2)[0]
        else:
            assert part == expected[index]


# -- switched-off write actions -----------------------------------------------


@pytest.mark.parametrize(
    "disabled, shown",
    [
        ([], None),
        (["list_available_slots", "delete_everything", "Cancel_Appointment", 3, None, ["cancel_appointment"]], None),
        (["cancel_appointment"], ["cancel_appointment"]),
        (("reschedule_appointment",), ["reschedule_appointment"]),
        (["cancel_appointment", "create_appointment"], ["create_appointment", "cancel_appointment"]),
        (["create_appointment", "cancel_appointment", "cancel_appointment"], ["create_appointment",
                                                                              "cancel_appointment"]),
        ((name for name in ["reschedule_appointment", "create_appointment"]),
         ["create_appointment", "reschedule_appointment"]),
        ({"cancel_appointment": True, "unknown": False}, ["cancel_appointment"]),
        (ACTIONS, "all"),
        (["cancel_appointment", "x", "reschedule_appointment", "create_appointment", "create_appointment"], "all"),
        ({"reschedule_appointment", "cancel_appointment", "create_appointment"}, "all"),
    ],
)
def test_disabled_actions(disabled, shown):
    text = sc.get_scheduling_prompt(disabled_actions=disabled)
    base = sc.get_scheduling_prompt()
    if shown is None:
        assert text == base
    elif shown == "all":
        assert text == base + "\n" + sc._FALLBACK_ALL_OFF
        assert "[AÇÕES PERMITIDAS]" not in text
    else:
        lines = after_output(text)
        expected = restrictions(shown)
        assert lines[: len(expected)] == expected
        assert lines[len(expected)] == "[REGRAS DE RESTRIÇÃO]"
        assert lines[len(expected) + 5 :] == [""]
        assert text == base + "\n" + sc._build_restrictions_block(shown)


def test_restriction_rules():
    got = rules(after_output(sc.get_scheduling_prompt(disabled_actions=["create_appointment"])))
    assert all(line.startswith("- ") for line in got)
    assert "NUNCA" in got[0] and "[AÇÕES PERMITIDAS]" in got[0] and " — " in got[0] and "DEVE" in got[0]
    assert "SOMENTE" in got[1] and "[AÇÕES NÃO DISPONÍVEIS]" in got[1]
    assert "NUNCA" in got[2] and "NÃO" in got[2]
    assert "NÃO" in got[3] and " — " in got[3]


@pytest.mark.parametrize(
    "disabled, enabled_lines, disabled_lines",
    [
        # Called directly, the block is built even with an empty side: two empty lines appear there.
        ([], ["- " + ENABLED[name] for name in ACTIONS], []),
        (list(reversed(ACTIONS)), [], ["- " + DISABLED[name] for name in ACTIONS]),
        (["reschedule_appointment", "nope"], ["- " + ENABLED["create_appointment"], "- " + ENABLED["cancel_appointment"]],
         ["- " + DISABLED["reschedule_appointment"]]),
    ],
)
def test_restrictions_block_called_directly(disabled, enabled_lines, disabled_lines):
    block = sc._build_restrictions_block(disabled)
    expected = ("\n" + "\n".join(AVAILABLE_HEAD) + "\n" + "\n".join(enabled_lines) + "\n\n"
                + "\n".join(UNAVAILABLE_HEAD) + "\n" + "\n".join(disabled_lines) + "\n\n[REGRAS DE RESTRIÇÃO]\n")
    assert block.startswith(expected)
    assert len(block[len(expected):].split("\n")) == 5  # four rules and the final line break
    assert ("\n\n\n[AÇÕES NÃO DISPONÍVEIS]" in block) == (not enabled_lines)
    assert ("\n\n\n[REGRAS DE RESTRIÇÃO]" in block) == (not disabled_lines)


@pytest.mark.parametrize("value", [None, 5])
def test_disabled_actions_must_be_iterable(value):
    with pytest.raises(TypeError):
        sc.get_scheduling_prompt(disabled_actions=value)


# -- locations ----------------------------------------------------------------


def test_worked_layout_with_restrictions_and_two_locations():
    text = sc.get_scheduling_prompt(
        disabled_actions=["cancel_appointment"],
        locations=[
            {"id": "A", "name": "N", "city": "C", "window_start": "S", "address_full": "R"},
            {"id": "B", "name": ""},
        ],
    )
    lines = after_output(text)
    assert lines[:12] == restrictions(["cancel_appointment"])
    assert lines[12] == "[REGRAS DE RESTRIÇÃO]" and lines[17:19] == ["", ""]
    header = lines[19:28]
    assert header[0] == "[LOCAIS]"
    assert "tipo/data/horário" in header[1] and "DEVE" in header[1]
    assert [line[:3] for line in header[2:7]] == ["1. ", "2. ", "3. ", "4. ", "5. "]
    assert "TODOS" in header[2] and "(nome + cidade)" in header[2]
    assert "``location_id``" in header[3] and "``location_id``" in header[4]
    for tool in ("list_available_slots", "create_appointment", "reschedule_appointment"):
        assert tool in header[4]
    assert header[7:] == ["", "Locais disponíveis:"]
    assert lines[28:] == ["1. N — C (id: A)", "   Janela: S até", "   Endereço: R", "2. B (id: B)", ""]


@pytest.mark.parametrize(
    "entry, lines",
    [
        ({"id": "A", "name": "N"}, ["1. N (id: A)"]),
        ({"id": "A", "name": "N", "city": "Recife", "window_start": "2025-01-01", "window_end": "2025-02-01",
          "address_full": "Rua 1", "maps_url": "https://maps.example/a"},
         ["1. N — Recife (id: A)", "   Janela: 2025-01-01 até 2025-02-01", "   Endereço: Rua 1",
          "   Mapa: https://maps.example/a"]),
        ({"id": "A", "name": "N", "window_end": "E"}, ["1. N (id: A)", "   Janela:  até E"]),
        ({"id": "A", "name": "N", "window_start": "S  \t"}, ["1. N (id: A)", "   Janela: S  \t até"]),
        ({"id": "A", "name": "N", "window_start": "", "window_end": None}, ["1. N (id: A)"]),
        ({"id": "A", "name": None, "city": None, "maps_url": None}, ["1. A (id: A)"]),
        ({"name": "N", "city": "C"}, ["1. N — C"]),
        ({}, ["1. "]),
        ({"id": 7, "name": "N", "city": 3.5}, ["1. N — 3.5 (id: 7)"]),
        ({"id": " A ", "name": " N "}, ["1.  N  (id:  A )"]),
        ({"id": "A", "name": "N", "phone": "123", "notes": "x"}, ["1. N (id: A)"]),
    ],
)
def test_location_lines(entry, lines):
    second = {"id": "Z", "name": "Último"}
    text = sc.get_scheduling_prompt(locations=[entry, second])
    assert text.endswith("\nLocais disponíveis:\n" + "\n".join(lines + ["2. Último (id: Z)"]) + "\n")
    as_object = types.SimpleNamespace(**entry)
    assert sc.get_scheduling_prompt(locations=[as_object, second]) == text


def test_location_records_of_the_template_manager():
    records = [Location(id="sp", name="São Paulo", city="SP", maps_url="https://m/sp"),
               Location(id="rj", name="Rio", window_start="2025-03-01")]
    text = sc.get_scheduling_prompt(locations=records)
    assert text == sc.get_scheduling_prompt(locations=[record.to_dict() for record in records])
    assert text.endswith("1. São Paulo — SP (id: sp)\n   Mapa: https://m/sp\n2. Rio (id: rj)\n   Janela: 2025-03-01 até\n")


def test_any_mapping_is_read_by_key():
    class Row(collections.abc.Mapping):
        # Has attributes of the same names that must not be read.
        id = "wrong"
        name = "wrong"

        def __init__(self, data):
            self._data = data

        def __getitem__(self, key):
            return self._data[key]

        def __iter__(self):
            return iter(self._data)

        def __len__(self):
            return len(self._data)

    text = sc.get_scheduling_prompt(locations=[Row({"id": "1", "name": "Um"}), Row({"id": "2"})])
    assert text.endswith("Locais disponíveis:\n1. Um (id: 1)\n2. 2 (id: 2)\n")


@pytest.mark.parametrize("locations", [[], (), [{"id": "A", "name": "N", "city": "C"}],
                                       (Location(id="a", name="b"),)])
def test_fewer_than_two_locations_add_nothing(locations):
    assert sc.get_scheduling_prompt(locations=locations) == sc.get_scheduling_prompt()
    assert sc.get_scheduling_prompt(disabled_actions=["create_appointment"], locations=locations) == \
        sc.get_scheduling_prompt(disabled_actions=["create_appointment"])


def test_locations_block_follows_the_fallback():
    text = sc.get_scheduling_prompt(disabled_actions=ACTIONS, locations=[{"id": "a"}, {"id": "b"}])
    assert text == (sc.get_scheduling_prompt(disabled_actions=ACTIONS) + "\n"
                    + sc._build_locations_block([{"id": "a"}, {"id": "b"}]))
    assert text.endswith("Locais disponíveis:\n1. a (id: a)\n2. b (id: b)\n")


@pytest.mark.parametrize("locations", [None, 3, (entry for entry in [{"id": "a"}, {"id": "b"}])])
def test_locations_need_a_length(locations):
    with pytest.raises(TypeError):
        sc.get_scheduling_prompt(locations=locations)


def test_errors_reading_an_entry_reach_the_caller():
    class Broken:
        id = "x"

        @property
        def name(self):
            raise ValueError("no name")

    class BadMapping(dict):
        def get(self, key, default=None):
            raise KeyError(key)

    with pytest.raises(ValueError, match="no name"):
        sc.get_scheduling_prompt(locations=[{"id": "a"}, Broken()])
    with pytest.raises(KeyError):
        sc.get_scheduling_prompt(locations=[BadMapping(id="a"), {"id": "b"}])


def test_locations_block_called_directly():
    empty = sc._build_locations_block([])
    assert empty.startswith("\n[LOCAIS]\n") and empty.endswith("\n\nLocais disponíveis:\n\n")
    assert sc._build_locations_block(iter([{"id": "a"}])) == empty[:-1] + "1. a (id: a)\n"


@pytest.mark.parametrize(
    "entry, key, expected",
    [
        ({"city": "Natal"}, "city", "Natal"),
        ({"city": None}, "city", ""),
        ({}, "city", ""),
        ({"id": 12}, "id", "12"),
        ({"id": True}, "id", "True"),
        (types.SimpleNamespace(city="Natal"), "city", "Natal"),
        (types.SimpleNamespace(), "city", ""),
        (object(), "name", ""),
        (Location(id="x", name="y"), "city", ""),
    ],
)
def test_location_field(entry, key, expected):
    assert sc._location_field(entry, key) == expected
    assert type(sc._location_field(entry, key)) is str


def test_location_field_key_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
        sc._location_field({}, 1)


# -- arguments ----------------------------------------------------------------


@pytest.mark.parametrize("param", ["scheduling_about", "scheduling_template", "scheduling_format"])
@pytest.mark.parametrize("value, got", [(None, "NoneType"), (5, "int"), (b"x", "bytes"),
                                        (type("Text", (str,), {})("x"), "Text")])
def test_texts_must_be_exactly_str(param, value, got):
    message = f"Argument '{param}' has incorrect type (expected str, got {got})"
    with pytest.raises(TypeError) as info:
        sc.get_scheduling_prompt(**{param: value})
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        sc.SchedulingPromptBuilder(**{param: value}).build()
    assert str(info.value) == message


def test_signature_and_annotations():
    sig = inspect.signature(sc.get_scheduling_prompt)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("scheduling_about", ""), ("scheduling_template", ""), ("scheduling_format", ""),
        ("disabled_actions", ()), ("locations", ())]
    assert sig.return_annotation == "str"
    # The template manager's types are named, not imported.
    assert "Location" in sc.get_scheduling_prompt.__annotations__["locations"]
    assert "LocationDict" in sc.get_scheduling_prompt.__annotations__["locations"]
    assert sc.get_scheduling_prompt("a", "b", "c", [], []) == sc.get_scheduling_prompt(
        scheduling_about="a", scheduling_template="b", scheduling_format="c")
    with pytest.raises(TypeError):
        sc.get_scheduling_prompt(locale="pt")


def test_loading_does_not_import_the_template_manager():
    code = "import sys, zorvane.prompts.scheduling; print('zorvane.templates' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# -- builder ------------------------------------------------------------------


def test_builder_record_and_build():
    B = sc.SchedulingPromptBuilder
    assert dataclasses.is_dataclass(B) and B.__doc__ == "Builder for Scheduling Agent prompts."
    assert [f.name for f in dataclasses.fields(B)] == [
        "scheduling_about", "scheduling_template", "scheduling_format", "disabled_actions", "locations"]
    first, second = B(), B()
    assert first == second and first.locations == [] and first.locations is not second.locations
    assert len(first.disabled_actions) == 0
    assert first.build() == sc.get_scheduling_prompt()
    assert not B.__dataclass_params__.frozen

    locations = [{"id": "a"}, {"id": "b"}]
    builder = B("Clínica", "", "Curto.", ["create_appointment"], locations)
    assert builder == B(scheduling_about="Clínica", scheduling_format="Curto.",
                        disabled_actions=["create_appointment"], locations=[{"id": "a"}, {"id": "b"}])
    assert builder.build() == sc.get_scheduling_prompt(
        scheduling_about="Clínica", scheduling_format="Curto.", disabled_actions=["create_appointment"],
        locations=locations)
    builder.locations = builder.locations[:1]  # build reflects the fields as they are now
    assert "[LOCAIS]" not in builder.build()
    assert repr(B()).startswith("SchedulingPromptBuilder(scheduling_about='', ")


def test_build_calls_the_module_getter(monkeypatch):
    calls = []
    monkeypatch.setattr(sc, "get_scheduling_prompt", lambda **kw: calls.append(kw) or "patched")
    assert sc.SchedulingPromptBuilder("a", disabled_actions=("x",)).build() == "patched"
    assert calls == [{"scheduling_about": "a", "scheduling_template": "", "scheduling_format": "",
                      "disabled_actions": ("x",), "locations": []}]


# -- dialects -----------------------------------------------------------------

STEPS = ["READ", "INTENT", "GATHER", "TOOL", "CONFIRM", "TEMPLATE", "FORMAT", "OUTPUT"]
KEEP = ["list_available_slots", "create_appointment", "reschedule_appointment", "cancel_appointment",
        "triage_agent", "pending_client_persist", "UMA vez"]


@pytest.mark.parametrize("dialect", DIALECTS)
@pytest.mark.parametrize(
    "kwargs, sections, keep",
    [
        ({}, STEPS, KEEP),
        ({"disabled_actions": ["cancel_appointment"], "locations": [{"id": "a", "name": "A"}, {"id": "b"}]},
         STEPS + ["LOCAIS"], KEEP + ["[AÇÕES PERMITIDAS]", "[AÇÕES NÃO DISPONÍVEIS]", "[REGRAS DE RESTRIÇÃO]",
                                     "``location_id``", "1. A (id: a)"]),
        ({"disabled_actions": ACTIONS}, STEPS, KEEP + ["[INDISPONÍVEL]"]),
    ],
)
def test_dialects_keep_every_section_and_tool(dialect, kwargs, sections, keep):
    assert_reshaped(sc.get_scheduling_prompt(**kwargs), dialect, sections, keep)
