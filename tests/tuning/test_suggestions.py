"""The Suggestion record: a real pydantic model with described fields and per-record payloads."""

from __future__ import annotations

import pydantic
import pytest

from zorvane.tuning.suggestions import Suggestion

DESCRIPTIONS = {
    "yaml_file": "Target YAML filename (e.g. triage_config.yaml)",
    "agent_name": "Agent name from feedback, if applicable",
    "change_type": "Type of change, e.g. add_triage_keyword, add_escalation_trigger",
    "payload": "Structured data for the change (e.g. keyword, agent key, trigger text)",
    "reason": "Human-readable reason, e.g. from feedback description",
}


def test_schema_lists_the_five_fields_in_order_with_their_descriptions():
    assert issubclass(Suggestion, pydantic.BaseModel)
    assert Suggestion.__doc__ == "A suggested change to a client YAML config file."
    schema = Suggestion.model_json_schema()
    assert list(schema["properties"]) == list(DESCRIPTIONS)
    assert {name: prop["description"] for name, prop in schema["properties"].items()} == DESCRIPTIONS
    assert schema["required"] == ["yaml_file", "change_type"]
    assert Suggestion.__module__ == "zorvane.tuning.suggestions"


def test_defaults_are_empty_and_payloads_are_not_shared():
    first = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword")
    second = Suggestion(yaml_file="triage_config.yaml", change_type="add_triage_keyword")
    assert (first.agent_name, first.payload, first.reason) == ("", {}, "")
    first.payload["keyword"] = "tchau"
    assert second.payload == {}


def test_validates_from_a_mapping_and_round_trips():
    data = {
        "yaml_file": "escalation_config.yaml",
        "agent_name": "Escalation Agent",
        "change_type": "add_escalation_trigger",
        "payload": {"trigger_phrase": "quero um humano", "weight": 2},
        "reason": "cliente pediu atendente",
    }
    record = Suggestion.model_validate(data)
    assert record.model_dump() == data
    assert Suggestion.model_validate_json(record.model_dump_json()) == record


@pytest.mark.parametrize(
    "fields, bad_field",
    [
        ({"yaml_file": "triage_config.yaml"}, "change_type"),
        ({"change_type": "add_triage_keyword"}, "yaml_file"),
        ({"yaml_file": "t.yaml", "change_type": "x", "payload": ["not", "a", "mapping"]}, "payload"),
        ({"yaml_file": 3, "change_type": "x"}, "yaml_file"),
    ],
)
def test_missing_or_wrong_fields_are_refused_naming_the_field(fields, bad_field):
    with pytest.raises(pydantic.ValidationError) as caught:
        Suggestion(**fields)
    assert [error["loc"][0] for error in caught.value.errors()] == [bad_field]


def test_an_empty_yaml_file_is_accepted():
    assert Suggestion(yaml_file="", change_type="x").yaml_file == ""
