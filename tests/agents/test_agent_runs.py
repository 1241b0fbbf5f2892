"""Agents built by the factories, run by the real SDK runner against the loopback LLM server."""

from __future__ import annotations

import json

import pytest
from agents import Agent, Runner

from support.llm_server import tool_call
from zorvane.agents.answer import create_answer_agent
from zorvane.agents.interview import create_interview_agent
from zorvane.agents.slotbook import SLOTBOOK, filter_slotbook


@pytest.fixture
def run_config(run_config, plain_config):
    """The suite's loopback run configuration, with agent instructions kept as composed."""
    return run_config


def triage_for(*specialists):
    return Agent(name="Triage Agent", instructions="Encaminhe o usuário ao especialista certo.",
                 handoffs=list(specialists))


def system_prompt(request):
    return next(m["content"] for m in request.messages if m["role"] == "system")


def advertised(request):
    return {t["function"]["name"]: t["function"] for t in request.json.get("tools", [])}


@pytest.mark.parametrize(
    ("make", "transfer"),
    [
        (lambda: create_interview_agent(interview_questions="- Qual é o número do pedido?"),
         "transfer_to_interview_agent"),
        (lambda: create_answer_agent(answer_template="Responda em uma frase."), "transfer_to_answer_agent"),
    ],
    ids=["interview", "answer"],
)
async def test_triage_hands_off_and_the_specialist_answers(llm_server, run_config, make, transfer):
    specialist = make()
    triage = triage_for(specialist)
    llm_server.script_chat(tool_call(transfer, {}, call_id="h1"), "Claro! Qual é o número do seu pedido?")

    result = await Runner.run(triage, "Quero saber do meu pedido.", run_config=run_config)

    assert result.final_output == "Claro! Qual é o número do seu pedido?"
    assert result.last_agent is specialist
    first, second = llm_server.chat_requests
    handoff_tool = advertised(first)[transfer]
    assert specialist.handoff_description.strip() in handoff_tool["description"]
    # The specialist's model reads exactly the instructions the factory composed.
    assert system_prompt(second) == specialist.instructions
    assert any(m["role"] == "user" and m["content"] == "Quero saber do meu pedido." for m in second.messages)


async def test_stub_tool_reply_reaches_the_model_after_a_handoff(llm_server, run_config):
    scheduler = create_interview_agent(
        custom_instructions="Agende consultas com as ferramentas disponíveis.",
        tools=filter_slotbook(SLOTBOOK, allow_cancel=False),
    )
    triage = triage_for(scheduler)
    llm_server.script_chat(
        tool_call("transfer_to_interview_agent", {}, call_id="h1"),
        tool_call("create_appointment", {"slot_id": "slot-42", "patient_id": "pac-7", "notes": "Primeira consulta às 9h"},
                  call_id="c1"),
        "Consulta agendada, aguardando confirmação da clínica.",
    )

    result = await Runner.run(triage, "Quero marcar uma consulta.", run_config=run_config)

    assert result.final_output == "Consulta agendada, aguardando confirmação da clínica."
    _, second, third = llm_server.chat_requests
    tools = advertised(second)
    assert sorted(tools) == ["create_appointment", "list_available_slots", "reschedule_appointment"]
    assert tools["create_appointment"]["description"] == "Book a previously listed slot for the given patient."
    [tool_message] = [m for m in third.messages if m["role"] == "tool" and m["tool_call_id"] == "c1"]
    assert tool_message["content"] == (
        '{"status": "pending_client_persist", "operation": "create_appointment", "slot_id": "slot-42", '
        '"patient_id": "pac-7", "notes": "Primeira consulta às 9h"}'
    )
    assert json.loads(tool_message["content"])["status"] == "pending_client_persist"


async def test_a_stub_called_with_null_for_an_optional_argument_leaves_it_out(llm_server, run_config):
    agent = create_interview_agent(custom_instructions="Liste horários.", tools=list(SLOTBOOK))
    llm_server.script_chat(
        tool_call("list_available_slots", {"start_date": "2025-05-01", "end_date": "2025-05-02",
                                           "professional_id": None}, call_id="c2"),
        "Há horários livres.",
    )

    result = await Runner.run(agent, "Quais horários?", run_config=run_config)

    assert result.final_output == "Há horários livres."
    content = next(m["content"] for m in llm_server.chat_requests[1].messages if m.get("tool_call_id") == "c2")
    assert json.loads(content) == {
        "status": "pending_client_persist", "operation": "list_available_slots",
        "start_date": "2025-05-01", "end_date": "2025-05-02",
    }
