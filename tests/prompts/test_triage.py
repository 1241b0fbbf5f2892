"""The triage agent's routing paragraph and its optional keyword block."""

from __future__ import annotations

import inspect

import pytest

from zorvane.prompts import triage

HEADER = "\nConsidere os seguintes grupos de palavras-chave como sinais do agente ideal:\n"
BASE = triage.get_triage_prompt()


def test_base_paragraph():
    assert BASE.startswith("Você é um agente de triagem. ")
    assert "\n" not in BASE and BASE == BASE.strip()
    assert "(handoff)" in BASE
    # The paragraph brings its own intro; the module's intro constant is not in it.
    assert triage.TRIAGE_INTRO.strip() not in BASE


def test_triage_intro_constant():
    assert triage.TRIAGE_INTRO == (
        "\nVocê é um agente de triagem prestativo. \n"
        "Você pode usar suas ferramentas para delegar perguntas para outros agentes apropriados.\n"
    )


KEYWORDS = "- conhecimento: dúvida, informação\n- agendamento: marcar, horário\n"


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        ((), {}, BASE),
        (("",), {}, BASE),
        ((KEYWORDS,), {}, BASE + HEADER + KEYWORDS),
        ((), {"keywords_text": "a"}, BASE + HEADER + "a"),
        # Blanks are text: the header comes, then the blanks as given.
        (("   ",), {}, BASE + HEADER + "   "),
        (("\n\n",), {}, BASE + HEADER + "\n\n"),
        # A custom intro is accepted, by position or by keyword, and changes nothing.
        ((KEYWORDS, "Sou a Lia, da Acme."), {}, BASE + HEADER + KEYWORDS),
        ((), {"custom_intro": "Sou a Lia, da Acme."}, BASE),
        ((), {"custom_intro": None, "keywords_text": ""}, BASE),
    ],
)
def test_layouts(args, kwargs, expected):
    assert triage.get_triage_prompt(*args, **kwargs) == expected


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("kwargs", "param", "got"),
    [
        ({"keywords_text": None}, "keywords_text", "NoneType"),
        ({"keywords_text": ["a"]}, "keywords_text", "list"),
        ({"keywords_text": MyStr("a")}, "keywords_text", "MyStr"),
        ({"custom_intro": 1}, "custom_intro", "int"),
        ({"custom_intro": MyStr("x")}, "custom_intro", "MyStr"),
    ],
)
def test_wrong_types_name_the_parameter(kwargs, param, got):
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got {got}\)$"):
        triage.get_triage_prompt(**kwargs)


def test_no_other_arguments():
    with pytest.raises(TypeError):
        triage.get_triage_prompt("", None, "extra")
    with pytest.raises(TypeError):
        triage.get_triage_prompt(brand_name="x")


def test_signature():
    assert str(inspect.signature(triage.get_triage_prompt)) == (
        "(keywords_text: 'str' = '', custom_intro: 'Optional[str]' = None) -> 'str'"
    )
    assert triage.__doc__ == "Triage Agent prompts."
    assert triage.get_triage_prompt.__module__ == "zorvane.prompts.triage"


def test_reexported_by_the_prompts_package():
    import zorvane.prompts

    assert zorvane.prompts.get_triage_prompt is triage.get_triage_prompt
