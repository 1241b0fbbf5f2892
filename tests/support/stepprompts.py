"""Checks shared by the tests of the step-based prompts.

A step-based prompt is an introduction followed by step sections, each opened
by a marker line such as "[READ]"; its bullets carry the tags "(Raciocínio
interno)" and "(Mensagem ao usuário)". The model-family dialects reshape the
framing only, so every section, tag and tool name must survive them.
"""

from __future__ import annotations

import re
from typing import Iterable, Sequence

from zorvane.prompts.dialect import apply_dialect

INTERNAL = "(Raciocínio interno)"
TO_USER = "(Mensagem ao usuário)"
PT_PREAMBLE = "Você é um assistente prestativo. Siga as instruções abaixo com precisão.\n\n"
DIALECTS = ("gpt", "claude", "gemini", "grok", "llama")


def assert_step_section(text: str, marker: str, tags: Sequence[str]) -> list[str]:
    """`text` is one step section: line break, marker line, one tagged bullet per tag, line break.

    Returns the bullet texts after their tags. Indented sub-bullets ("  - ...")
    belong to the bullet above them and carry no tag.
    """
    assert text.startswith("\n" + marker + "\n") and text.endswith("\n"), repr(text[:60])
    bullets = [line for line in text[1:-1].split("\n")[1:] if not line.startswith("  ")]
    assert [line[2 : line.index(")") + 1] for line in bullets] == list(tags), bullets
    assert all(line.startswith("- (") for line in bullets)
    return [line.split(") ", 1)[1] for line in bullets]


def assert_in_order(text: str, pieces: Iterable[str]) -> None:
    at = -1
    for piece in pieces:
        found = text.find(piece, at + 1)
        assert found > at, f"{piece!r} missing or out of order"
        at = found


def assert_reshaped(text: str, dialect: str, sections: Sequence[str], keep: Sequence[str]) -> None:
    """The dialect's output of `text` keeps its sections (in order), its tags and the words of `keep`.

    `sections` are the names of the step markers of `text`, in the order they
    appear; `keep` are tool names and other tokens the model must still see.
    """
    out = apply_dialect(text, dialect)
    for word in keep:
        assert out.count(word) == text.count(word), word
    assert out.count(TO_USER) == text.count(TO_USER)
    if dialect == "gpt":
        assert out == text
        return
    if dialect == "grok":
        assert INTERNAL not in out
        assert_in_order(out, [f"\n[{name}]\n" for name in sections])
        return
    assert out.count(INTERNAL) == text.count(INTERNAL)
    if dialect == "claude":
        assert out.startswith("<role>\n")
        names = re.findall(r'^<section name="([^"]*)">$', out, flags=re.MULTILINE)
        assert names == [name.lower() for name in sections]
        assert out.count("\n</section>") == len(sections)
    elif dialect == "gemini":
        assert_in_order(out, [f"\n## {name.title().replace('_', ' ')}\n" for name in sections])
    elif dialect == "llama":
        assert out.startswith(PT_PREAMBLE)
        assert_in_order(out, [f"\n**{name}**\n" for name in sections])
    for name in sections:
        assert f"\n[{name}]\n" not in out, name
    assert out.endswith("\n") and "\n\n\n" not in out
