"""Reshaping canonical prompts for model families, on worked texts and on the real step-based prompts."""

from __future__ import annotations

import importlib
import logging
import random
import re

import pytest

from zorvane.prompts.dialect import transforms as t

EN = "You are a helpful assistant. Follow the instructions below precisely."
PT = "Você é um assistente prestativo. Siga as instruções abaixo com precisão."

WORKED = "Intro.\n\n[READ]\n- a\n\n[OUTPUT]\nb"


def _lines(*lines: str) -> str:
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    ("transform", "expected"),
    [
        (
            t.apply_claude,
            _lines(
                "<role>", "Intro.", "</role>", "",
                '<section name="read">', "- a", "</section>", "",
                '<section name="output">', "b", "</section>",
            ),
        ),
        (t.apply_gemini, _lines("Intro.", "", "---", "## Read", "", "- a", "", "---", "## Output", "", "b")),
        (t.apply_llama, _lines(EN, "", "Intro.", "", "**READ**", "", "- a", "", "**OUTPUT**", "", "b")),
        (t.apply_grok, WORKED + "\n"),
    ],
    ids=["claude", "gemini", "llama", "grok"],
)
def test_worked_shape(transform, expected):
    assert transform(WORKED) == expected


# Blank runs, trailing blanks and no final line break: a text returned
# unchanged must keep all of them.
NO_MARKER = "Só texto.\n\n\n\n[ab] [A] [STEP1]\n[AÇÕES PERMITIDAS]  "


@pytest.mark.parametrize(
    ("transform", "text", "expected"),
    [
        # Texts without markers: Claude and Gemini leave them alone, character for character.
        (t.apply_claude, NO_MARKER, NO_MARKER),
        (t.apply_gemini, NO_MARKER, NO_MARKER),
        (t.apply_grok, NO_MARKER, "Só texto.\n\n[ab] [A] [STEP1]\n[AÇÕES PERMITIDAS]\n"),
        (t.apply_llama, "Plain text.", f"{EN}\n\nPlain text.\n"),
        (t.apply_claude, "", ""),
        (t.apply_gemini, "", ""),
        (t.apply_grok, "", "\n"),
        (t.apply_llama, "", EN + "\n"),
        # Markers with nothing under them and no preamble.
        (t.apply_claude, "[READ]\n\n[OUTPUT]\n", "\n"),
        # An empty section is dropped, the later one kept; the preamble comes first.
        (
            t.apply_claude,
            "Pre\n[EMPTY]\n\n[LATER]\nx",
            '<role>\nPre\n</role>\n\n<section name="later">\nx\n</section>\n',
        ),
        (t.apply_claude, "[READ]\nx", '<section name="read">\nx\n</section>\n'),
        # Names: spaces and underscores, lowered for Claude, title-cased for Gemini, kept for Llama.
        (t.apply_claude, "[GUIDE NEXT_STEPS]\nx", '<section name="guide_next_steps">\nx\n</section>\n'),
        (t.apply_gemini, "[GUIDE_NEXT_STEPS]\nx", "---\n## Guide Next Steps\n\nx\n"),
        (t.apply_llama, "[GUIDE_NEXT_STEPS]\nx", f"{EN}\n\n**GUIDE_NEXT_STEPS**\n\nx\n"),
        # Indented markers and trailing blanks (Unicode whitespace included) still count.
        (t.apply_claude, "Pre\n   [READ]  \nx", '<role>\nPre\n</role>\n\n<section name="read">\nx\n</section>\n'),
        (t.apply_claude, "Pre\n\u00a0[READ]\u2003\nx", '<role>\nPre\n</role>\n\n<section name="read">\nx\n</section>\n'),
        # Look-alikes of markers stay as ordinary text inside the body.
        (
            t.apply_claude,
            "[READ]\n[A]\n[read]\n[STEP1]\n[AÇÕES PERMITIDAS]",
            '<section name="read">\n[A]\n[read]\n[STEP1]\n[AÇÕES PERMITIDAS]\n</section>\n',
        ),
        # ...and inside the role preamble.
        (t.apply_claude, "[A]\n[BB]\nx", '<role>\n[A]\n</role>\n\n<section name="bb">\nx\n</section>\n'),
        # A rule line already present: headings only, each preceded by a line break.
        (t.apply_gemini, "Intro\n---\n[READ]\nx\n[OUTPUT]\ny", "Intro\n---\n\n## Read\n\nx\n\n## Output\n\ny\n"),
        (t.apply_gemini, "[READ]\n\n\n\nx\n[EMPTY]\n", "---\n## Read\n\nx\n\n---\n## Empty\n"),
        # The match takes in the blank lines around a marker.
        (t.apply_llama, "Intro.\n\n\n   [READ]\n\n\n- a", f"{EN}\n\nIntro.\n\n**READ**\n\n- a\n"),
        # Blank runs inside a body shrink to one blank line; runs with spaces are not runs.
        (t.apply_claude, "[READ]\na\n\n\n\nb", '<section name="read">\na\n\nb\n</section>\n'),
        (t.apply_claude, "[READ]\na\n \n \nb", '<section name="read">\na\n \n \nb\n</section>\n'),
        (t.apply_gemini, "[READ]\na\n\n\n\n\nb", "---\n## Read\n\na\n\nb\n"),
        (t.apply_llama, "a\n\n\nb", f"{EN}\n\na\n\nb\n"),
        # Grok drops every internal cue, in any letter case, with the whitespace after it.
        (t.apply_grok, "- (Raciocínio interno) Leia.", "- Leia.\n"),
        (t.apply_grok, "- (RACIOCÍNIO INTERNO)\n\n  Leia.", "- Leia.\n"),
        (t.apply_grok, "a (raciocinio interno) b", "a b\n"),
        (t.apply_grok, "(Internal reasoning) a\n(internal THOUGHT)\tb\n(Internal Note)c", "a\nb\nc\n"),
        (t.apply_grok, "- (Mensagem ao usuário) Olá.\n[READ]", "- (Mensagem ao usuário) Olá.\n[READ]\n"),
        (t.apply_grok, "(Raciocínio interno)", "\n"),
    ],
)
def test_transform_edge_cases(transform, text, expected):
    assert transform(text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("NÃO faça isso", "pt"),
        ("Você pode", "pt"),
        ("a não-conformidade", "pt"),  # a hyphen is a word boundary
        ("Ação e ções", "pt"),
        ("Informação e configuração sem as palavras", "en"),
        ("nãoo vocês", "en"),
        ("Follow the rules", "en"),
        ("", "en"),
    ],
)
def test_detect_language(text, expected):
    assert t._detect_language(text) == expected


def test_llama_preamble_follows_the_language():
    assert t.apply_llama("Não responda.") == f"{PT}\n\nNão responda.\n"
    assert t.apply_llama("Uma informação.") == f"{EN}\n\nUma informação.\n"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("a\n\n\n\nb", "a\n\nb\n"),
        ("  \n\na\n\n", "a\n"),
        ("\u2003a\u00a0", "a\n"),
        ("", "\n"),
        (" \t\n ", "\n"),
    ],
)
def test_normalize_blanks(text, expected):
    assert t._normalize_blanks(text) == expected


DIALECT_TEXT = "Intro.\n\n\n\n[READ]\n- (Raciocínio interno) a"


@pytest.mark.parametrize(
    ("dialect", "transform"),
    [
        ("claude", t.apply_claude),
        ("Claude", t.apply_claude),
        ("GEMINI", t.apply_gemini),
        ("grok", t.apply_grok),
        ("llama", t.apply_llama),
        ("gpt", None),
        ("GPT", None),
        ("", None),
        (None, None),
    ],
)
def test_apply_dialect_dispatch(dialect, transform, caplog):
    caplog.set_level(logging.DEBUG, logger="zorvane.prompts.dialect.transforms")
    expected = DIALECT_TEXT if transform is None else transform(DIALECT_TEXT)
    assert t.apply_dialect(DIALECT_TEXT, dialect) == expected
    assert caplog.records == []


@pytest.mark.parametrize("dialect", [" claude", "claud", "Mistral"])
def test_apply_dialect_unknown_warns_and_passes_through(dialect, caplog):
    caplog.set_level(logging.DEBUG, logger="zorvane.prompts.dialect.transforms")
    assert t.apply_dialect(DIALECT_TEXT, dialect) == DIALECT_TEXT
    [record] = caplog.records
    assert record.name == "zorvane.prompts.dialect.transforms"
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        f"apply_dialect: unknown dialect {dialect!r} (known: ['claude', 'gemini', 'gpt', 'grok', 'llama']); "
        "returning text unchanged. This usually indicates a typo in config.prompt_dialect."
    )


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("call", "param", "got"),
    [
        (lambda: t.apply_dialect("x", 3), "dialect", "int"),
        (lambda: t.apply_dialect(None, "claude"), "text", "NoneType"),
        (lambda: t.apply_dialect(MyStr("x"), "claude"), "text", "MyStr"),
        (lambda: t.apply_dialect("x", MyStr("claude")), "dialect", "MyStr"),
        (lambda: t.apply_claude(b"[READ]"), "text", "bytes"),
        (lambda: t.apply_gemini(None), "text", "NoneType"),
        (lambda: t.apply_grok(1), "text", "int"),
        (lambda: t.apply_llama(["x"]), "text", "list"),
        (lambda: t._normalize_blanks(None), "text", "NoneType"),
        (lambda: t._detect_language(MyStr("não")), "text", "MyStr"),
    ],
)
def test_wrong_types_name_the_parameter(call, param, got):
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type \(expected str, got {got}\)$"):
        call()


def test_arguments_bind_like_python():
    assert t.apply_dialect(dialect="grok", text="a  ") == "a\n"
    with pytest.raises(TypeError):
        t.apply_dialect("x")
    with pytest.raises(TypeError):
        t.apply_claude("x", "y")


def test_dialect_package_reexports_the_transforms():
    from zorvane.prompts.dialect import KNOWN_DIALECTS, apply_dialect

    assert apply_dialect is t.apply_dialect
    assert KNOWN_DIALECTS == {"gpt", "claude", "gemini", "grok", "llama"}
    assert set(t._DISPATCH) == KNOWN_DIALECTS - {"gpt"}


# ---- the own patterns: the one-pass scanners against `re` --------------------
#
# The module finds its `^\s*...\s*$` lines and its runs of line feeds without
# `re` while the patterns stand as written; a pattern of the same meaning but
# other source sends the transforms through `re`, which is the reference.

SPACES = ["", "", " ", "\t", "\r", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\u3000", "\n", "\n\n", "\n\n\n",
          "\n" * 5, "\r\n\r\n\r\n", "\n \n\n"]
BODIES = [
    "", "", "[READ]", "[AB CD_E]", "[A]", "[read]", "[R" + "A" * 30 + "]", "[R" + "A" * 31 + "]", "[RE", "]",
    "[READ] x", "---", "--", "-----", "- a", "x", "Você", "(Internal note) y", "[READ][OUTPUT]", "\U0001f600 b",
]


def adversarial_texts(count=400, seed=8):
    """Lines of white space around markers, near-markers and rules, joined by line feeds."""
    rng = random.Random(seed)

    def line():
        return rng.choice(SPACES) + rng.choice(SPACES) + rng.choice(BODIES) + rng.choice(SPACES) + rng.choice(SPACES)

    texts = ["", "\n" * 50, " \n" * 50, "[READ]" + "\n" * 50, "\n" * 50 + "[READ]", "---" + " \n" * 30 + "x"]
    texts += ["\n".join(line() for _ in range(rng.randint(1, 12))) for _ in range(count)]
    return texts


@pytest.fixture
def through_re(monkeypatch):
    """Runs a transform with the scanned patterns replaced by equivalents that `re` matches."""

    def run(transform, text):
        with monkeypatch.context() as patch:
            for name in ("_SECTION_TAG_RE", "_HORIZONTAL_RULE_RE", "_EXCESS_BLANKS_RE"):
                own = getattr(t, name)
                patch.setattr(t, name, re.compile("(?:)" + own.pattern, own.flags))
            return transform(text)

    return run


@pytest.mark.parametrize(
    "transform", [t.apply_claude, t.apply_gemini, t.apply_grok, t.apply_llama, t._normalize_blanks],
    ids=lambda f: f.__name__,
)
def test_own_patterns_match_as_re_does(transform, through_re):
    differing = [text for text in adversarial_texts() if transform(text) != through_re(transform, text)]
    assert differing == []


@pytest.mark.parametrize(
    ("transform", "unchanged"), [(t.apply_claude, True), (t.apply_gemini, True), (t.apply_llama, False)],
    ids=["claude", "gemini", "llama"],
)
def test_long_runs_of_blank_lines_keep_their_result(transform, unchanged):
    # 100,000 blank or white-space-only lines: `re` took seconds on each.
    blank = "\n" * 100_000
    assert transform(blank) == (blank if unchanged else transform(""))
    spaced = "[READ]" + " \n" * 100_000 + "[OUTPUT]\nb"
    assert transform(spaced) == transform("[READ]\n\n[OUTPUT]\nb")


def test_dispatch_table_is_read_at_each_call(monkeypatch):
    monkeypatch.setitem(t._DISPATCH, "shout", str.upper)
    assert t.apply_dialect("abc", "Shout") == "ABC"


# -- every dialect over every step-based prompt --------------------------------

INTERNAL = "(Raciocínio interno)"
TO_USER = "(Mensagem ao usuário)"

# module, getter, keyword arguments, tool names the prompt must keep in every dialect.
STEP_PROMPTS = [
    ("zorvane.prompts.escalation", "get_escalation_prompt", {}, ["registrar_escalacao"]),
    (
        "zorvane.prompts.escalation",
        "get_escalation_prompt",
        {"escalation_channels": "- Telefone: 0800 000 0000\n- E-mail: suporte@exemplo.com.br"},
        ["registrar_escalacao"],
    ),
    ("zorvane.prompts.onboarding", "get_onboarding_prompt", {}, ["find_user_on_csv"]),
    ("zorvane.prompts.feedback", "get_feedback_prompt", {}, ["criar_ticket", "enviar_email_confirmacao"]),
    (
        "zorvane.prompts.scheduling",
        "get_scheduling_prompt",
        {},
        ["list_available_slots", "create_appointment", "cancel_appointment", "reschedule_appointment"],
    ),
]

MARKER_LINE = re.compile(r"^\[([A-Z][A-Z_ ]+)\]$", re.MULTILINE)


@pytest.fixture(params=STEP_PROMPTS, ids=lambda p: f"{p[0].rsplit('.', 1)[1]}{'+args' if p[2] else ''}")
def step_prompt(request):
    module_name, getter, kwargs, tools = request.param
    module = importlib.import_module(module_name)
    text = getattr(module, getter)(**kwargs)
    markers = MARKER_LINE.findall(text)
    assert markers, "a step-based prompt has marker lines"
    return text, markers, tools


def _keeps_wording(text, reshaped, tools):
    for tool in tools:
        assert reshaped.count(tool) == text.count(tool) > 0, tool
    assert reshaped.count(TO_USER) == text.count(TO_USER)


def test_gpt_reads_the_canonical_prompt(step_prompt):
    text, _, _ = step_prompt
    assert t.apply_dialect(text, "gpt") == text


def test_claude_tags_every_section(step_prompt):
    text, markers, tools = step_prompt
    out = t.apply_dialect(text, "claude")
    _keeps_wording(text, out, tools)
    assert out.count(INTERNAL) == text.count(INTERNAL)
    assert out.startswith("<role>\n") and out.endswith("</section>\n")
    opened = re.findall(r'^<section name="([a-z_]+)">$', out, flags=re.MULTILINE)
    assert opened == [m.strip().lower().replace(" ", "_") for m in markers]
    assert out.count("\n</section>") == len(markers)
    assert MARKER_LINE.findall(out) == []
    assert "\n\n\n" not in out


def test_gemini_turns_sections_into_headings(step_prompt):
    text, markers, tools = step_prompt
    out = t.apply_dialect(text, "gemini")
    _keeps_wording(text, out, tools)
    assert out.count(INTERNAL) == text.count(INTERNAL)
    headings = re.findall(r"^## (.+)$", out, flags=re.MULTILINE)
    for marker in markers:
        assert marker.strip().title().replace("_", " ") in headings
    assert MARKER_LINE.findall(out) == []
    assert "\n\n\n" not in out and out.endswith("\n") and not out.endswith("\n\n")


def test_grok_drops_only_the_internal_cues(step_prompt):
    text, markers, tools = step_prompt
    out = t.apply_dialect(text, "grok")
    _keeps_wording(text, out, tools)
    assert INTERNAL not in out
    assert MARKER_LINE.findall(out) == markers
    # Each internal bullet keeps its hyphen and its wording.
    for line in text.splitlines():
        if line.startswith(f"- {INTERNAL} "):
            assert "- " + line[len(f"- {INTERNAL} "):] in out


def test_llama_bolds_section_names_after_a_portuguese_role(step_prompt):
    text, markers, tools = step_prompt
    out = t.apply_dialect(text, "llama")
    _keeps_wording(text, out, tools)
    assert out.count(INTERNAL) == text.count(INTERNAL)
    assert out.startswith(PT + "\n\n")
    bold = re.findall(r"^\*\*([A-Z_ ]+)\*\*$", out, flags=re.MULTILINE)
    assert bold == [m.strip() for m in markers]
    assert MARKER_LINE.findall(out) == []
