"""Agent display names to client YAML files, and the files tuning may change."""

from __future__ import annotations

import collections
import inspect

import pytest

from zorvane.tuning import mapping

AGENT_FILES = [
    ("Triage Agent", "triage_config.yaml"),
    ("Flow Agent", "flow_config.yaml"),
    ("Interview Agent", "interview_config.yaml"),
    ("Answer Agent", "answer_config.yaml"),
    ("Knowledge Agent", "knowledge_config.yaml"),
    ("Confirmation Agent", "confirmation_config.yaml"),
    ("Usage Agent", None),
    ("Onboarding Agent", "onboarding_config.yaml"),
    ("Escalation Agent", "escalation_config.yaml"),
    ("Feedback Agent", "feedback_config.yaml"),
]


def test_tables_in_their_order():
    assert list(mapping.AGENT_TO_YAML.items()) == AGENT_FILES
    files = [file for _, file in AGENT_FILES if file]
    assert mapping.CUSTOMIZABLE_YAML_FILES == files + [
        "guardrails_config.yaml",
        "style_config.yaml",
        "single_reply_config.yaml",
        "access_config.yaml",
    ]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Triage Agent", "triage_config.yaml"),
        ("Feedback Agent", "feedback_config.yaml"),
        ("Usage Agent", None),
        ("", None),
        ("triage agent", None),
        ("Triage Agent ", None),
        ("Triage", None),
    ],
)
def test_lookup_is_exact(name, expected):
    assert mapping.get_yaml_for_agent(name) == expected
    assert mapping.get_yaml_for_agent(agent_name=name) == expected


def test_lookup_sees_entries_changed_at_run_time(monkeypatch):
    monkeypatch.setitem(mapping.AGENT_TO_YAML, "Scheduling Agent", "scheduling_config.yaml")
    assert mapping.get_yaml_for_agent("Scheduling Agent") == "scheduling_config.yaml"
    monkeypatch.setattr(mapping, "AGENT_TO_YAML", {"Triage Agent": "other.yaml"})
    assert mapping.get_yaml_for_agent("Triage Agent") == "other.yaml"


class Lowered(dict):
    def get(self, key, default=None):
        return super().get(key.lower(), default)


@pytest.mark.parametrize("table", [
    pytest.param(collections.ChainMap({}, {"Triage Agent": "chained.yaml"}), id="another mapping"),
    pytest.param(Lowered({"triage agent": "lowered.yaml"}), id="a dict whose get is its own"),
])
def test_a_replaced_table_answers_through_its_own_get(monkeypatch, table):
    monkeypatch.setattr(mapping, "AGENT_TO_YAML", table)
    assert mapping.get_yaml_for_agent("Triage Agent") == table.get("Triage Agent") is not None


class Name(str):
    pass


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (Name("Triage Agent"), "Name"), (3, "int")])
def test_a_name_that_is_not_exactly_text_is_refused(value, got):
    with pytest.raises(TypeError) as caught:
        mapping.get_yaml_for_agent(value)
    assert str(caught.value) == f"Argument 'agent_name' has incorrect type (expected str, got {got})"


def test_an_entry_of_another_kind_is_refused(monkeypatch):
    monkeypatch.setitem(mapping.AGENT_TO_YAML, "Odd Agent", ["a.yaml"])
    with pytest.raises(TypeError, match="Odd Agent"):
        mapping.get_yaml_for_agent("Odd Agent")


def test_signature_and_documentation():
    fn = mapping.get_yaml_for_agent
    assert str(inspect.signature(fn)) == "(agent_name: 'str') -> 'Optional[str]'"
    assert fn.__doc__ == "Return the YAML filename for the given agent, or None if not configurable."
