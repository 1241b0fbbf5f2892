"""The agents' structured output models: real pydantic models with bounds, defaults and schemas."""

from __future__ import annotations

import json

import pydantic
import pytest

import zorvane.models
from zorvane.models import outputs
from zorvane.models.outputs import (
    AnswerOutput,
    FlowOutput,
    FlowTopic,
    GuardrailValidationOutput,
    InterviewOutput,
    KnowledgeToolResult,
)

MODELS = [FlowOutput, InterviewOutput, KnowledgeToolResult, GuardrailValidationOutput, AnswerOutput]


@pytest.mark.parametrize(
    ("label", "expected"),
    [
        ("generic", FlowTopic.GENERIC),
        ("Generic", FlowTopic.GENERIC),
        ("GENERIC", FlowTopic.GENERIC),
        ("custom", FlowTopic.CUSTOM),
        ("", FlowTopic.CUSTOM),
        ("billing", FlowTopic.CUSTOM),
        (" generic", FlowTopic.CUSTOM),  # blanks become underscores, nothing is trimmed
        ("generic ", FlowTopic.CUSTOM),
        ("flow-topic", FlowTopic.CUSTOM),
    ],
)
def test_from_label_names_a_member_or_falls_back_to_custom(label, expected):
    assert FlowTopic.from_label(label) is expected
    assert FlowTopic.from_label(label=label) is expected


@pytest.mark.parametrize("label", [None, 5, b"generic"])
def test_from_label_refuses_what_is_not_text(label):
    with pytest.raises(TypeError, match="Argument 'label' has incorrect type"):
        FlowTopic.from_label(label)


def test_flow_topic_members_are_texts_in_definition_order():
    assert [m.value for m in FlowTopic] == ["generic", "custom"]
    assert FlowTopic.GENERIC == "generic" and isinstance(FlowTopic.CUSTOM, str)
    assert FlowTopic.__doc__ == "Enumeration of available flow topics."
    assert FlowTopic.from_label.__doc__ == "Create a topic from a label string."


@pytest.mark.parametrize(("confidence", "accepted"), [(0.0, True), (1.0, True), (-0.01, False), (1.01, False)])
def test_flow_confidence_is_bounded_to_the_closed_unit_range(confidence, accepted):
    if accepted:
        assert FlowOutput(topic="generic", confidence=confidence).confidence == confidence
    else:
        with pytest.raises(pydantic.ValidationError):
            FlowOutput(topic="generic", confidence=confidence)


def test_flow_output_defaults_and_json_form():
    flow = FlowOutput(topic="custom")
    assert flow.topic is FlowTopic.CUSTOM
    assert (flow.confidence, flow.reasoning) == (0.0, "")
    assert json.loads(flow.model_dump_json()) == {"topic": "custom", "confidence": 0.0, "reasoning": ""}


@pytest.mark.parametrize(
    ("model", "kwargs"),
    [
        (FlowOutput, {}),
        (FlowOutput, {"topic": "billing"}),  # not a member
        (InterviewOutput, {}),
        (KnowledgeToolResult, {"context": "c"}),
        (KnowledgeToolResult, {"answer": "a"}),
        (GuardrailValidationOutput, {"is_in_scope": True}),
        (GuardrailValidationOutput, {"reasoning": "r"}),
        (AnswerOutput, {}),
    ],
)
def test_required_fields_and_types_are_enforced(model, kwargs):
    with pytest.raises(pydantic.ValidationError):
        model(**kwargs)


@pytest.mark.parametrize(
    ("model", "kwargs", "field", "item"),
    [
        (InterviewOutput, {"topic": "t"}, "questions_asked", "q"),
        (InterviewOutput, {"topic": "t"}, "missing_info", "m"),
        (KnowledgeToolResult, {"answer": "a", "context": "c"}, "sources", "s"),
        (AnswerOutput, {"response": "r"}, "sources_used", "s"),
    ],
)
def test_list_defaults_are_never_shared(model, kwargs, field, item):
    first, second = model(**kwargs), model(**kwargs)
    getattr(first, field).append(item)
    assert getattr(second, field) == []
    assert model(**kwargs).model_dump()[field] == []


def test_dict_default_is_never_shared():
    first, second = InterviewOutput(topic="t"), InterviewOutput(topic="t")
    first.answers_collected["nome"] = "Ana"
    assert second.answers_collected == {}


def test_knowledge_tool_result_dict_form_and_unbounded_confidence():
    result = KnowledgeToolResult(answer="a", context="c", sources=["x.pdf"], confidence=-0.5)
    dumped = result.model_dump()
    assert list(dumped) == ["answer", "context", "sources", "confidence"]
    assert dumped == {"answer": "a", "context": "c", "sources": ["x.pdf"], "confidence": -0.5}
    assert KnowledgeToolResult(answer="a", context="c", confidence=7).confidence == 7.0


def test_answer_output_defaults():
    answer = AnswerOutput(response="Pronto.")
    assert (answer.follow_up_needed, answer.follow_up_reason, answer.sources_used) == (False, None, [])


@pytest.mark.parametrize(
    ("model", "doc", "field", "description"),
    [
        (FlowOutput, "Output model for the Flow Agent.", "confidence",
         "Nível de confiança na classificação do tópico (0-1)."),
        (InterviewOutput, "Output model for the Interview Agent.", "answers_collected",
         "Respostas coletadas do usuário."),
        (KnowledgeToolResult, "Output model for Knowledge Agent RAG tool.", "confidence",
         "Confiança média estimada a partir da similaridade dos trechos."),
        (GuardrailValidationOutput, "Output model for guardrail validation.", "is_in_scope",
         "Se a mensagem está dentro do escopo do agente."),
        (AnswerOutput, "Output model for the Answer Agent.", "follow_up_reason",
         "Razão para o acompanhamento, se necessário."),
    ],
)
def test_schema_carries_docstrings_and_descriptions(model, doc, field, description):
    schema = model.model_json_schema()
    assert model.__doc__ == doc
    assert schema["title"] == model.__name__ and schema["description"] == doc
    assert schema["properties"][field]["description"] == description


def test_flow_confidence_bounds_appear_in_the_schema():
    confidence = FlowOutput.model_json_schema()["properties"]["confidence"]
    assert (confidence["minimum"], confidence["maximum"], confidence["default"]) == (0.0, 1.0, 0.0)
    assert "minimum" not in KnowledgeToolResult.model_json_schema()["properties"]["confidence"]


@pytest.mark.parametrize("model", MODELS)
def test_records_are_pydantic_models_of_this_module(model):
    assert issubclass(model, pydantic.BaseModel)
    assert model.__module__ == "zorvane.models.outputs"
    assert model.model_config == {}


def test_field_order_matches_the_declarations():
    assert list(InterviewOutput.model_fields) == [
        "topic", "questions_asked", "answers_collected", "is_complete", "missing_info"]
    assert list(AnswerOutput.model_fields) == ["response", "sources_used", "follow_up_needed", "follow_up_reason"]


def test_models_package_re_exports_the_knowledge_result():
    assert zorvane.models.KnowledgeToolResult is outputs.KnowledgeToolResult


def test_host_code_can_subclass_a_record():
    class Richer(AnswerOutput):
        channel: str = "chat"

    assert Richer(response="ok").model_dump() == {
        "response": "ok", "sources_used": [], "follow_up_needed": False, "follow_up_reason": None, "channel": "chat"}
