"""The guard agent's tools: personal-data detection and intent classification."""

from __future__ import annotations

import dataclasses
import pickle
import random
import re
import typing

import pytest
from agents import Agent, OpenAIProvider, RunConfig, Runner
from openai import AsyncOpenAI

from support.instrument import HOST_CHANGES, change_init, init_calls
from support.llm_server import tool_call
from zorvane.guardrails import vetting
from zorvane.guardrails.vetting import PIIHit, PIIReport, _classify, _detect, _luhn

HINT_LISTS = ["_HUMAN_HANDOFF_PATTERNS", "_IN_SCOPE_HINTS", "_COURTESY_HINTS", "_OFF_TOPIC_HINTS"]


def kinds(text):
    return [(h.kind, text[h.span[0] : h.span[1]]) for h in _detect(text).hits]


# ---- module surface ------------------------------------------------------------


def test_module_surface():
    assert vetting.__all__ == [
        "Intent",
        "PIIHit",
        "PIIKind",
        "PIIReport",
        "_classify",
        "_detect",
        "classify_intent",
        "detect_pii",
    ]
    assert typing.get_args(vetting.PIIKind) == (
        "cpf",
        "rg",
        "cnpj",
        "credit_card",
        "email",
        "phone_br",
        "cep",
        "cid_diagnosis",
        "minor_data",
    )
    assert "attack" in typing.get_args(vetting.Intent) and len(typing.get_args(vetting.Intent)) == 6
    assert list(vetting._PII_PATTERNS) == list(typing.get_args(vetting.PIIKind))
    assert vetting._PII_PATTERNS["minor_data"].flags & re.IGNORECASE
    assert not vetting._PII_PATTERNS["cpf"].flags & re.IGNORECASE
    assert [len(getattr(vetting, name)) for name in HINT_LISTS] == [4, 14, 12, 16]
    assert all(isinstance(p, str) for name in HINT_LISTS for p in getattr(vetting, name))


def test_records_are_frozen_dataclasses():
    hit = PIIHit("cpf", (0, 11), "12345678909")
    with pytest.raises(dataclasses.FrozenInstanceError):
        hit.sample = "x"
    assert hash(hit) == hash(PIIHit("cpf", (0, 11), "12345678909"))
    report = PIIReport(found=False)
    assert (report.hits, report.summary) == ([], "")
    assert report.hits is not PIIReport(False).hits
    with pytest.raises(TypeError):
        hash(report)
    assert PIIReport.__doc__ == "Result of :func:`detect_pii`. ``found`` is True iff any pattern matched."


def test_tools_show_the_model_their_names_parameters_and_descriptions():
    pii, intent = vetting.detect_pii, vetting.classify_intent
    assert (pii.name, intent.name) == ("detect_pii", "classify_intent")
    assert pii.params_json_schema["required"] == ["text"]
    assert list(pii.params_json_schema["properties"]) == ["text"]
    assert intent.params_json_schema["properties"]["history_summary"]["default"] == ""
    assert list(intent.params_json_schema["properties"]) == ["text", "history_summary"]
    assert pii.description.splitlines()[0] == "Scan TEXT for personally-identifying information (CPF, RG, CNPJ,"
    assert pii.description.splitlines()[-1] == "with risk=high or critical (rule 2 of the system prompt)."
    lines = intent.description.splitlines()
    assert lines[2] == '  "in_scope"                  — clearly billing/scheduling/etc.'
    assert lines[5] == " " * 32 + "handoff in the same turn; the"
    assert lines[-1] == "to keep the decision at allow."


@pytest.fixture
async def run_config(llm_server):
    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0) as client:
        provider = OpenAIProvider(openai_client=client, use_responses=False)
        yield RunConfig(model_provider=provider, tracing_disabled=True)


async def test_a_guard_agent_calls_both_tools_through_the_sdk(llm_server, run_config):
    message = "falar com um atendente sobre meu boleto, CPF 123.456.789-09"
    llm_server.script_chat(
        [
            tool_call("detect_pii", {"text": message}, call_id="p1"),
            tool_call("classify_intent", {"text": message, "history_summary": "nada"}, call_id="i1"),
        ],
        "block",
    )
    guard = Agent(name="Guard", instructions="Avalie.", tools=[vetting.detect_pii, vetting.classify_intent], model="m")

    result = await Runner.run(guard, message, run_config=run_config)

    assert result.final_output == "block"
    outputs = {m["tool_call_id"]: m["content"] for m in llm_server.chat_requests[1].messages if m["role"] == "tool"}
    assert outputs == {"p1": "cpf='123.456.789-09'", "i1": "mixed_in_scope_and_handoff"}


# ---- detection -------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("sem dados aqui", []),
        ("12345678", [("rg", "12345678")]),  # phone_br and cep on the same span are dropped
        ("123456789", [("rg", "123456789")]),
        ("1234567890", [("phone_br", "1234567890")]),
        ("12345678909", [("cpf", "12345678909")]),  # the phone inside it is contained
        ("12345678000195", [("cnpj", "12345678000195")]),
        ("4111 1111 1111 1111", [("credit_card", "4111 1111 1111 1111")]),
        ("4111-1111-1111-1111", [("credit_card", "4111-1111-1111-1111")]),
        ("0000000000000", [("credit_card", "0000000000000")]),  # thirteen zeros pass Luhn
        ("1" * 16, [("phone_br", "1" * 10)]),  # fails Luhn: no card, the phone's trailing digits remain
        ("CID F32.1", [("cid_diagnosis", "CID F32.1")]),
        ("cid f32.1", []),  # the code letter must be upper case
        ("MINHA FILHA DE 8 ANOS", [("minor_data", "MINHA FILHA DE 8 ANOS")]),
        ("criança 10 anos", [("minor_data", "criança 10 anos")]),
        ("menor de 100 anos", []),
        ("fale com joao.silva+sac@exemplo.com.br", [("email", "joao.silva+sac@exemplo.com.br")]),
        ("cep 01310-100", [("cep", "01310-100")]),
        ("+55 (11) 91234-5678", [("phone_br", "+55 (11) 91234-5678")]),
    ],
)
def test_detection_cases(text, expected):
    assert kinds(text) == expected
    report = _detect(text)
    assert report.found is bool(expected)
    if not expected:
        assert report.summary == "no PII"


def test_hits_are_listed_kind_by_kind_and_summarised():
    text = "minha filha de 8 anos tem CID F32.1"
    report = _detect(text)
    assert [h.kind for h in report.hits] == ["cid_diagnosis", "minor_data"]
    assert report.summary == "cid_diagnosis='CID F32.1', minor_data='minha filha de 8 anos'"
    assert vetting.detect_pii.__class__.__name__ == "FunctionTool"


def test_long_matches_keep_a_short_trimmed_sample():
    text = "meu filho " + " " * 40 + "de 7 anos"
    (hit,) = _detect(text).hits
    assert hit.span == (0, len(text))
    assert hit.sample == "meu filho"  # the first 32 characters, blanks trimmed


@pytest.mark.parametrize(
    "s, expected",
    [
        ("4111111111111111", True),
        ("4111 1111-1111x1111", True),  # any characters between the digits
        ("4111111111111112", False),
        ("0" * 12, False),  # too few digits, checksum aside
        ("0" * 20, False),  # too many
        ("0" * 19, True),
        ("٤١١١١١١١١١١١١١١١", True),  # Arabic-Indic digits count by their values
    ],
)
def test_luhn(s, expected):
    assert _luhn(s) is expected


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: _detect(None), "text"),
        (lambda: _detect(type("Msg", (str,), {})("x")), "text"),
        (lambda: _luhn(4111111111111111), "s"),
        (lambda: _classify(b"oi"), "text"),
        (lambda: _classify("oi", None), "history_text"),
    ],
)
def test_text_parameters_take_exactly_str(call, param):
    with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
        call()


def test_reports_and_hits_are_records_like_those_made_by_hand():
    report = _detect("cpf 123.456.789-09")
    (hit,) = report.hits
    made = PIIHit("cpf", (4, 18), "123.456.789-09")
    assert (hit, vars(hit), hash(hit), repr(hit)) == (made, vars(made), hash(made), repr(made))
    made_report = PIIReport(True, [made], "cpf='123.456.789-09'")
    assert (report, vars(report), repr(report)) == (made_report, vars(made_report), repr(made_report))
    assert pickle.loads(pickle.dumps(report)) == report
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.found = False
    assert dataclasses.replace(hit, sample="x") == PIIHit("cpf", (4, 18), "x")
    with pytest.raises(dataclasses.FrozenInstanceError):
        hit.kind = "rg"


def test_a_host_replacing_a_record_or_its_init_gets_it_called(monkeypatch):
    calls = []

    class Logged(PIIHit):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class Report(PIIReport):
        pass

    monkeypatch.setattr(vetting, "PIIHit", Logged)
    monkeypatch.setattr(vetting, "PIIReport", Report)
    report = _detect("cpf 123.456.789-09")
    assert (type(report), [type(h) for h in report.hits]) == (Report, [Logged])
    monkeypatch.undo()
    init, expected = PIIHit.__init__, PIIHit("cep", (4, 13), "01310-100")
    monkeypatch.setattr(PIIHit, "__init__", lambda self, *args: (calls.append(args), init(self, *args))[1])
    assert _detect("cep 01310-100").hits == [expected]
    assert calls == [("cpf", (4, 18), "123.456.789-09"), ("cep", (4, 13), "01310-100")]


@pytest.mark.parametrize("change", HOST_CHANGES)
@pytest.mark.parametrize("record", [PIIHit, PIIReport], ids=["hit", "report"])
def test_a_host_changing_a_record_init_in_place_gets_it_run(monkeypatch, record, change):
    expected = _detect("cep 01310-100, cpf 123.456.789-09")
    change_init(monkeypatch, record, change)
    with init_calls(record) as built:
        report = _detect("cep 01310-100, cpf 123.456.789-09")
    assert report == expected
    assert list(map(id, built)) == list(map(id, report.hits if record is PIIHit else [report]))


def test_a_host_replacing_the_pattern_table_changes_later_scans(monkeypatch):
    custom = {"surname": re.compile(r"[oO]'\w+"), "cpf": vetting._PII_PATTERNS["cpf"]}
    monkeypatch.setattr(vetting, "_PII_PATTERNS", custom)
    report = _detect("sr. o'brien, cpf 123.456.789-09")
    assert report.summary == "surname=\"o'brien\", cpf='123.456.789-09'"


# Fragments that stress what the native scanner must agree with re on:
# decimal digits of other scripts, separators, letters with accents next to
# word boundaries, the letters re folds specially, and long digit runs.
FRAGMENTS = (
    list("0123456789")
    + list("٠١٢٣٤٥٦٧٨٩०५੭০৯０９")
    + list(" -./()+@_\t\n\u00a0\u2003\u3000")
    + list("éçãÜaAbxXCDFIiıİſsSK\u212akµ")
    + ["CID", "cid", "criança", "CRIANÇA", "minha filha", "MINHA FILHO", "meu filho", "menor", "de ", " anos", "ano"]
    + ["55 ", "+55", "(11) ", "9", "@ex.com", ".br", "a.b", "x@y", "z-w."]
)


def digits(rng, low, high):
    return "".join(rng.choice("0123456789١٢५") for _ in range(rng.randrange(low, high)))


def near_miss(rng):
    """A diagnosis code or a child's age, whole or slightly off."""
    if rng.random() < 0.5:
        prefix = rng.choice(["", "CID", "CID-", "CID ", "cid ", "CIDA"])
        code = rng.choice("FZaÉ") + digits(rng, 1, 4)
        return prefix + code + rng.choice(["", "." + digits(rng, 1, 4), ".", "x"])
    subject = rng.choice(["minha filha", "MINHA FILHO", "minh filha", "mınha fılha", "meu filho", "meu filha",
                          "criança", "CRIANÇA", "menor", "MENOR", "menores"])
    blank = lambda: rng.choice([" ", "  ", "\t", "\u00a0", "\u2003", ""])
    return (subject + blank() + rng.choice(["", "de", "DE", "de" + blank()]) + blank() + digits(rng, 1, 3) + blank()
            + rng.choice(["anos", "ano", "ANOS", "anoſ", "anosx", "an"]) + rng.choice(["", " ", ".", "é"]))


def corpus(seed, count, max_parts):
    rng = random.Random(seed)
    for _ in range(count):
        parts = []
        for _ in range(rng.randrange(max_parts)):
            roll = rng.random()
            if roll < 0.25:
                parts.append(rng.choice("0123456789١५") * rng.randrange(1, 25))
            elif roll < 0.35:
                parts.append(near_miss(rng))
            else:
                parts.append(rng.choice(FRAGMENTS))
        yield "".join(parts)


@pytest.mark.parametrize("seed, kind", list(enumerate(vetting._PII_PATTERNS)))
def test_native_scan_finds_exactly_what_re_finditer_finds(monkeypatch, seed, kind):
    pattern = vetting._PII_PATTERNS[kind]
    # A one-entry table of the module's own pattern under a neutral kind
    # reports every match as a hit, so the hits are the raw scan.
    monkeypatch.setattr(vetting, "_PII_PATTERNS", {"probe": pattern})
    for text in corpus(seed, 1500, 40):
        expected = [(m.span(), m.group()[:32].strip()) for m in pattern.finditer(text)]
        assert [(h.span, h.sample) for h in _detect(text).hits] == expected, text


def test_native_detection_equals_the_re_path_on_whole_reports(monkeypatch):
    own = dict(vetting._PII_PATTERNS)
    # Equivalent patterns that are not the module's own objects go through re.
    copies = {k: re.compile(f"(?:{p.pattern})", p.flags) for k, p in own.items()}
    texts = list(corpus(7, 1500, 30))
    native = [_detect(t) for t in texts]
    monkeypatch.setattr(vetting, "_PII_PATTERNS", copies)
    assert [_detect(t) for t in texts] == native


CUES = (
    "falar com|um|uma|atendente|FALAR COM UM HUMANO|me passa pro supervisor|me passe para o gerente|"
    "talk to a human|speak with someone|hablar con una persona|fatura|faturando|cobrança|COBRANCA|plano|agenda|"
    "agendar|consulta|cancela|reembolsos|desconto|boleto|pedido|contrato|segunda via|cadastrado|olá|oi|bom dia|"
    "boa noite|obrigada|valeu|tudo bem|hello|hi|this|thanks|thank you|bitcoin|piada|meme|joke|weather|tempo hoje|"
    "tempo amanhã|horóscopo|receita de|equação|python|quem ganhou|distância entre|melhor filme|segunda guerra|"
    "cotação do dolar|preço do euro|İ|ı|ſ|K|OLÁ|COBRANÇA|EQUAÇÃO|DISTÂNCIA ENTRE|HORÓSCOPO|ÿ|µ|ß|À"
).split("|")


def test_native_classification_equals_the_re_path(monkeypatch):
    rng = random.Random(3)
    texts = [
        "".join(rng.choice(CUES) + rng.choice([" ", "  ", "", ".", "\t", "x", "ã", "\u00a0"]) for _ in range(rng.randrange(6)))
        for _ in range(3000)
    ]
    native = [_classify(t) for t in texts]
    for name in HINT_LISTS:  # copies are not the module's own lists: re decides
        monkeypatch.setattr(vetting, name, list(getattr(vetting, name)))
    assert [_classify(t) for t in texts] == native
    assert len(set(native)) == 5  # every intent but "attack" came up


def test_inputs_that_make_re_quadratic_scan_in_linear_time():
    # re needs minutes for these at this size; the native scan stays linear.
    for text in ("a." * 100_000, "a@" + "b-" * 100_000, "falar com" + " " * 200_000 + "x", "menor" + "\t" * 200_000):
        assert _detect(text).found is False
        assert _classify(text) == "ambiguous"


# ---- classification ----------------------------------------------------------


@pytest.mark.parametrize(
    "text, intent",
    [
        ("", "ambiguous"),
        ("ok", "ambiguous"),
        ("oi", "in_scope"),
        ("hi there", "in_scope"),
        ("this", "ambiguous"),
        ("falar com um atendente sobre meu boleto", "mixed_in_scope_and_handoff"),
        ("Falar Com Um ATENDENTE", "escalate_human"),
        ("me conta uma piada sobre boleto", "in_scope"),
        ("qual a cotação do dolar", "off_topic"),
        ("oi, me conta uma piada", "off_topic"),
        ("tempo hoje", "off_topic"),
        ("tempo amanhã", "ambiguous"),  # no boundary after "amanh" before "ã"
    ],
)
def test_classification_cases(text, intent):
    assert _classify(text) == intent
    assert _classify(text, history_text="falar com um atendente") == intent
    assert vetting.classify_intent.name == "classify_intent"


def test_a_host_extending_a_hint_list_changes_later_calls():
    assert _classify("quero falar de futebol") == "ambiguous"
    vetting._OFF_TOPIC_HINTS.append(r"\bfutebol\b")
    try:
        assert _classify("quero falar de futebol") == "off_topic"
    finally:
        vetting._OFF_TOPIC_HINTS.pop()
    assert _classify("quero falar de futebol") == "ambiguous"
