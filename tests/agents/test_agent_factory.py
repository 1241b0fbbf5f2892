"""The shared agent builder: instruction composition, cache and dialect resolution, replacement."""

from __future__ import annotations

import inspect
import logging

import pytest
from agents import Agent, InputGuardrail

from zorvane.agents import _factory as factory
from zorvane.agents import slotbook
from zorvane.config import RECOMMENDED_PROMPT_PREFIX, SINGLE_REPLY_INSTRUCTION, get_config
from zorvane.models import ContextNote
from zorvane.optim import OptimCache, cache_key_for
from zorvane.prompts.dialect import apply_dialect

MARKER = "\n\n## Estilo de Comunicação\n"
STYLE = MARKER + "Fale de forma cordial e breve."
# A canonical prompt with step sections, as the prompt library writes them.
SECTIONED = "Intro.\n\n[READ]\n- leia a mensagem\n\n[OUTPUT]\n- responda"
LOGGER = "zorvane.agents._factory"


class MyStr(str):
    pass


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


def prefixed(text: str) -> str:
    return f"{RECOMMENDED_PROMPT_PREFIX} {text}"


def build(**overrides):
    kwargs = {"name": "Helper Agent", "instructions": "Ajude.", "handoff_description": "ajuda"}
    kwargs.update(overrides)
    return factory._build_agent(**kwargs)


@pytest.fixture
def config():
    cfg = get_config()
    cfg.prompt_optim_mode = "off"
    cfg.prompt_dialect_enabled = False
    cfg.prompt_dialect = ""
    return cfg


@pytest.fixture
def calls(monkeypatch):
    """Replaces the dialect collaborators on the module with recorders."""
    seen = {"apply": [], "resolve": []}

    def fake_apply(text, dialect):
        seen["apply"].append((text, dialect))
        return f"<{dialect}>{text}"

    def fake_resolve(provider, model):
        seen["resolve"].append((provider, model))
        return "gemini"

    monkeypatch.setattr(factory, "apply_dialect", fake_apply)
    monkeypatch.setattr(factory, "resolve_dialect", fake_resolve)
    return seen


# -- the builder's surface -------------------------------------------------------


def test_module_surface_and_builder_signature():
    assert factory._STYLE_SECTION_MARKER == MARKER
    assert factory.logger.name == LOGGER
    params = inspect.signature(factory._build_agent).parameters
    assert list(params) == [
        "name", "instructions", "handoff_description", "handoffs", "tools", "guardrails",
        "style_instructions", "single_reply", "model",
    ]
    assert {p.kind for p in params.values()} == {inspect.Parameter.KEYWORD_ONLY}
    assert factory._build_agent.__annotations__["return"] == "Agent[ContextNote]"
    assert [params[n].default for n in ("handoffs", "style_instructions", "single_reply", "model")] == [
        None, "", False, None,
    ]


def test_minimal_build_is_prefix_space_instructions_with_fresh_lists(config, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    agent = build()
    assert type(agent) is Agent and agent.__orig_class__ == Agent[ContextNote]
    assert agent.instructions == prefixed("Ajude.")
    assert (agent.name, agent.handoff_description) == ("Helper Agent", "ajuda")
    assert agent.tools == [] and agent.handoffs == [] and agent.input_guardrails == []
    assert agent.model is None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Created agent: name=Helper Agent, tools=0, handoffs=0"
    ]


class RecordingAgent:
    """Stands in for ``Agent``: records the run-context type and the constructor call."""

    def __init__(self):
        self.calls = []

    def __getitem__(self, context_type):
        def construct(*args, **kwargs):
            self.calls.append((context_type, args, list(kwargs.items())))
            return "built"

        return construct


@pytest.mark.parametrize(("model", "with_model"), [(None, False), ("", False), ("modelo-x", True)])
def test_agent_constructor_gets_exactly_these_keywords_in_this_order(config, monkeypatch, model, with_model):
    recording = RecordingAgent()
    monkeypatch.setattr(factory, "Agent", recording)
    tools = list(slotbook.SLOTBOOK)

    assert build(tools=tools, handoffs=[], model=model) == "built"

    [(context_type, args, keywords)] = recording.calls
    assert context_type is ContextNote and args == ()
    expected = ["name", "handoff_description", "instructions", "tools", "handoffs", "input_guardrails"]
    assert [k for k, _ in keywords] == expected + (["model"] if with_model else [])
    values = dict(keywords)
    assert (values["name"], values["handoff_description"], values["instructions"]) == (
        "Helper Agent", "ajuda", prefixed("Ajude."),
    )
    assert values["tools"] is tools and values["handoffs"] == [] and values["input_guardrails"] == []
    assert values.get("model") == (model if with_model else None)


def test_style_then_single_reply_are_appended_without_separators(config):
    agent = build(style_instructions=STYLE, single_reply=True)
    assert agent.instructions == prefixed("Ajude.") + STYLE + SINGLE_REPLY_INSTRUCTION


@pytest.mark.parametrize(
    ("value", "appended"),
    [(True, True), (1, True), ("sim", True), (False, False), (None, False), (0, False), ("", False)],
)
def test_single_reply_is_taken_by_truth_value(config, value, appended):
    agent = build(single_reply=value)
    assert agent.instructions.endswith(SINGLE_REPLY_INSTRUCTION) is appended


def _guardrail(ctx, agent, data):
    return None


@pytest.mark.parametrize(
    ("keyword", "attribute", "make"),
    [
        ("tools", "tools", lambda: list(slotbook.SLOTBOOK)),
        ("handoffs", "handoffs", lambda: [Agent(name="Other", instructions="x")]),
        ("guardrails", "input_guardrails", lambda: [InputGuardrail(guardrail_function=_guardrail)]),
    ],
)
def test_non_empty_lists_are_the_callers_own_and_empty_ones_are_replaced(config, keyword, attribute, make):
    own = make()
    agent = build(**{keyword: own})
    assert getattr(agent, attribute) is own

    empty: list = []
    agent = build(**{keyword: empty})
    assert getattr(agent, attribute) == [] and getattr(agent, attribute) is not empty


def test_counts_in_the_creation_line(config, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    build(tools=list(slotbook.SLOTBOOK), handoffs=[Agent(name="A"), Agent(name="B")])
    assert caplog.records[-1].getMessage() == "Created agent: name=Helper Agent, tools=4, handoffs=2"


@pytest.mark.parametrize(
    ("overrides", "param", "expected", "got"),
    [
        ({"name": None}, "name", "str", "NoneType"),
        ({"instructions": MyStr("x")}, "instructions", "str", "MyStr"),
        ({"handoff_description": 3}, "handoff_description", "str", "int"),
        ({"handoffs": ()}, "handoffs", "list", "tuple"),
        ({"tools": "abc"}, "tools", "list", "str"),
        ({"guardrails": {}}, "guardrails", "list", "dict"),
        ({"style_instructions": None}, "style_instructions", "str", "NoneType"),
        ({"model": 4}, "model", "str", "int"),
        # The first mismatch in parameter order wins.
        ({"model": 4, "name": 1, "handoffs": ()}, "name", "str", "int"),
    ],
)
def test_type_errors_name_the_first_bad_parameter(config, overrides, param, expected, got, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError) as info:
        build(**overrides)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert not caplog.records


def test_truth_of_single_reply_is_taken_before_any_type_check(config):
    with pytest.raises(ZeroDivisionError):
        build(name=None, single_reply=BadBool())


@pytest.mark.parametrize(
    "call",
    [
        lambda: factory._build_agent("n", "i", "d"),
        lambda: factory._build_agent(name="n", instructions="i"),
        lambda: factory._build_agent(name="n", instructions="i", handoff_description="d", output_type=str),
    ],
)
def test_bad_calls(config, call):
    with pytest.raises(TypeError):
        call()


# -- the optimiser cache ---------------------------------------------------------


def test_cache_hit_wins_over_the_dialect(config, calls, caplog):
    config.prompt_optim_mode = "fallback"
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "claude"
    OptimCache().put(prefixed("Ajude."), config.default_model, "OTIMIZADO", provider=config.provider)
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    agent = build()

    assert agent.instructions == "OTIMIZADO"
    assert calls["apply"] == []
    assert f"agent-build: using optim-cached prompt (model={config.default_model}, bytes=9)" in [
        r.getMessage() for r in caplog.records
    ]


def test_model_override_selects_the_cached_variant_and_becomes_the_agents_model(config):
    config.prompt_optim_mode = "fallback"
    OptimCache().put(prefixed("Ajude."), "modelo-x", "para x", provider=config.provider)
    OptimCache().put(prefixed("Ajude."), config.default_model, "para o padrão", provider=config.provider)

    assert (build(model="modelo-x").instructions, build(model="modelo-x").model) == ("para x", "modelo-x")
    # An empty model is no model: default model for the cache, no model keyword.
    empty = build(model="")
    assert (empty.instructions, empty.model) == ("para o padrão", None)


@pytest.mark.parametrize(("mode", "consulted"), [("off", False), ("OFF", True), ("fallback", True), ("Off ", True)])
def test_only_the_exact_off_skips_the_cache(config, mode, consulted):
    config.prompt_optim_mode = mode
    OptimCache().put(prefixed("Ajude."), config.default_model, "OTIMIZADO", provider=config.provider)
    assert (build().instructions == "OTIMIZADO") is consulted


@pytest.mark.parametrize("mode", ["FORCE", "Force", "force ", "strict"])
def test_a_miss_in_any_mode_but_the_exact_force_falls_back(config, mode):
    config.prompt_optim_mode = mode
    assert build().instructions == prefixed("Ajude.")


def test_an_empty_cached_prompt_counts_as_a_hit(config):
    config.prompt_optim_mode = "fallback"
    OptimCache().put(prefixed("Ajude."), config.default_model, "", provider=config.provider)
    assert build().instructions == ""


def test_force_without_a_cached_prompt_fails_before_the_agent_exists(config, caplog):
    config.prompt_optim_mode = "force"
    text = prefixed("Ajude.")
    key = cache_key_for(text, provider=config.provider)
    caplog.set_level(logging.INFO, logger=LOGGER)

    with pytest.raises(RuntimeError) as info:
        build()
    assert str(info.value) == (
        f"prompt_optim_mode='force' but no optimized prompt is cached for (hash={key}, "
        f"model='{config.default_model}'). Cached models for this hash: <none>. "
        "Run zorvane.optim.optimize_prompt(...) or switch prompt_optim_mode to 'fallback'."
    )
    assert not caplog.records

    OptimCache().put(text, "outro-modelo", "x", provider=config.provider)
    with pytest.raises(RuntimeError, match=r"Cached models for this hash: \['outro-modelo'\]\. Run"):
        build()
    assert build(model="outro-modelo").instructions == "x"


@pytest.mark.parametrize(
    ("field", "value", "param"),
    [("provider", None, "provider"), ("default_model", None, "model"), ("prompt_optim_mode", 5, "mode")],
)
def test_non_text_settings_fail_when_the_cache_is_consulted(config, field, value, param):
    config.prompt_optim_mode = "fallback"
    setattr(config, field, value)
    with pytest.raises(TypeError, match=rf"^Argument '{param}' has incorrect type"):
        build()


def test_try_optim_cache_directly(config):
    assert factory._try_optim_cache("t", "m", "openai", "fallback") is None
    OptimCache().put("t", "m", "cached", provider="openai")
    assert factory._try_optim_cache(instructions="t", model="m", provider="openai", mode="force") == "cached"
    with pytest.raises(RuntimeError):
        factory._try_optim_cache("t", "other", "openai", "force")
    with pytest.raises(TypeError, match="'mode'"):
        factory._try_optim_cache("t", "m", "openai", None)


@pytest.mark.parametrize("target", ["get_optimized_prompt", "apply_dialect"])
def test_a_non_text_resolution_is_refused_and_no_agent_is_built(config, monkeypatch, target, caplog):
    config.prompt_optim_mode = "fallback"
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "claude"
    monkeypatch.setattr(factory, target, lambda *args, **kwargs: 42)
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError, match=r"expected str, got int"):
        build()
    assert not [r for r in caplog.records if r.getMessage().startswith("Created agent")]


# -- dialects --------------------------------------------------------------------


def test_disabled_dialects_leave_the_text_alone(config, calls):
    config.prompt_dialect = "claude"
    assert build().instructions == prefixed("Ajude.")
    assert calls == {"apply": [], "resolve": []}


def test_configured_dialect_is_used_without_resolving(config, calls, caplog):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "claude"
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    agent = build(model="m1")

    text = prefixed("Ajude.")
    assert agent.instructions == f"<claude>{text}"
    assert calls == {"apply": [(text, "claude")], "resolve": []}
    assert caplog.records[0].getMessage() == (
        f"agent-build: dialect=claude applied (provider={config.provider}, model=m1, "
        f"in={len(text)} bytes, out={len(text) + 8} bytes)"
    )


def test_empty_dialect_is_resolved_from_provider_and_model(config, calls):
    config.prompt_dialect_enabled = True
    config.provider = "custom"
    build(model="claude-3-haiku")
    build()
    assert calls["resolve"] == [("custom", "claude-3-haiku"), ("custom", config.default_model)]
    assert [d for _, d in calls["apply"]] == ["gemini", "gemini"]


def test_exact_gpt_passes_through_silently(config, calls, caplog):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "gpt"
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert build().instructions == prefixed("Ajude.")
    assert calls["apply"] == []
    assert not [r for r in caplog.records if "dialect=" in r.getMessage()]


def test_gpt_in_capitals_goes_through_the_real_transform_unchanged(config, caplog):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "GPT"
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    text = prefixed(SECTIONED)
    assert build(instructions=SECTIONED).instructions == text
    assert f"dialect=GPT applied (provider={config.provider}, model={config.default_model}, " \
        f"in={len(text)} bytes, out={len(text)} bytes)" in caplog.records[0].getMessage()


def test_absent_resolved_dialect_reaches_apply_dialect(config, monkeypatch, caplog):
    config.prompt_dialect_enabled = True
    seen = []
    monkeypatch.setattr(factory, "resolve_dialect", lambda provider, model: None)
    monkeypatch.setattr(factory, "apply_dialect", lambda text, dialect: seen.append(dialect) or text)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert build().instructions == prefixed("Ajude.")
    assert seen == [None]
    assert "dialect=None applied" in caplog.records[0].getMessage()


def test_non_text_dialect_is_refused(config, calls):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = 7
    with pytest.raises(TypeError, match=r"^Argument 'dialect' has incorrect type \(expected str, got int\)$"):
        build()
    assert calls["apply"] == []


def test_real_claude_transform_is_applied(config):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "claude"
    agent = build(instructions=SECTIONED, style_instructions=STYLE)
    assert agent.instructions == apply_dialect(prefixed(SECTIONED) + STYLE, "claude")
    assert agent.instructions.startswith("<role>\n")


def test_resolution_function_directly(config, calls):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "llama"
    assert factory._apply_dialect_to_instructions("abc") == "<llama>abc"
    assert factory._apply_dialect_to_instructions(instructions="abc", model_override=None) == "<llama>abc"
    with pytest.raises(TypeError, match="'model_override'"):
        factory._apply_dialect_to_instructions("abc", 3)


# -- replacing the instructions of an existing agent -----------------------------


def test_replacement_keeps_style_and_single_reply_tail(config):
    agent = build(style_instructions=STYLE, single_reply=True)
    assert factory.set_agent_instructions(agent, "Novo texto.") is None
    assert agent.instructions == prefixed("Novo texto.") + STYLE + SINGLE_REPLY_INSTRUCTION


def test_replacement_without_a_style_block_adds_no_single_reply_text(config):
    agent = build(single_reply=True)
    factory.set_agent_instructions(agent=agent, instructions="Novo.")
    assert agent.instructions == prefixed("Novo.")


# Instructions a host set itself may be a subclass of text; they are text all the same.
@pytest.mark.parametrize("text_type", [str, MyStr])
def test_replacement_tail_starts_at_the_first_marker(config, text_type):
    agent = Agent(name="A", instructions=text_type("velho" + MARKER + "um" + MARKER + "dois"))
    factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == prefixed("Novo.") + MARKER + "um" + MARKER + "dois"
    assert type(agent.instructions) is str


def test_a_style_block_without_its_marker_is_dropped_on_replacement(config):
    agent = build(style_instructions="Fale formalmente.")
    factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == prefixed("Novo.")


@pytest.mark.parametrize("current", [None, "", lambda ctx, agent: "dinâmico"])
def test_replacement_of_empty_or_dynamic_instructions(config, current):
    agent = Agent(name="A", instructions=current)
    factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == prefixed("Novo.")


def test_a_failing_read_of_the_current_instructions_propagates(config):
    class Unreadable:
        written = []

        @property
        def instructions(self):
            raise RuntimeError("store unavailable")

        @instructions.setter
        def instructions(self, value):
            self.written.append(value)

    agent = Unreadable()
    with pytest.raises(RuntimeError, match="store unavailable"):
        factory.set_agent_instructions(agent, "Novo.")
    assert agent.written == []


def test_replacement_resolves_for_the_default_model_not_the_agents(config):
    config.prompt_optim_mode = "fallback"
    agent = build(model="modelo-x", style_instructions=STYLE)
    OptimCache().put(prefixed("Novo.") + STYLE, "modelo-x", "para x", provider=config.provider)
    OptimCache().put(prefixed("Novo.") + STYLE, config.default_model, "para o padrão", provider=config.provider)
    factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == "para o padrão"


def test_failed_replacement_keeps_the_old_instructions(config):
    agent = build(style_instructions=STYLE)
    before = agent.instructions
    config.prompt_optim_mode = "force"
    with pytest.raises(RuntimeError):
        factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == before
    with pytest.raises(TypeError, match="'instructions'"):
        factory.set_agent_instructions(agent, MyStr("Novo."))


@pytest.mark.parametrize("dialect", ["claude", "gemini", "llama", "grok"])
def test_replacement_under_a_dialect_equals_a_fresh_build(config, dialect):
    # The tail cut from reshaped instructions must not bring the dialect's own
    # wrapping along: replaced instructions read exactly like a fresh build.
    config.prompt_dialect_enabled = True
    config.prompt_dialect = dialect
    agent = build(instructions=SECTIONED, style_instructions=STYLE, single_reply=True)
    new_base = "Novo.\n\n[GATHER]\n- pergunte o nome\n\n[OUTPUT]\n- confirme"
    expected = build(instructions=new_base, style_instructions=STYLE, single_reply=True).instructions

    factory.set_agent_instructions(agent, new_base)
    assert agent.instructions == expected
    factory.set_agent_instructions(agent, new_base)
    assert agent.instructions == expected
    assert agent.instructions.count("</section>") == agent.instructions.count("<section ")


def test_replacement_after_dialects_are_switched_off_leaves_no_closing_tag(config):
    config.prompt_dialect_enabled = True
    config.prompt_dialect = "claude"
    agent = build(instructions=SECTIONED, style_instructions=STYLE)
    assert agent.instructions.endswith("</section>\n")

    config.prompt_dialect_enabled = False
    factory.set_agent_instructions(agent, "Novo.")
    assert agent.instructions == prefixed("Novo.") + STYLE
