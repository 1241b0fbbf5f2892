"""C++ tools inside real agents SDK runs against the loopback LLM server."""

from __future__ import annotations

import json
import threading

import pytest
from agents import Agent, Runner, function_tool

from support.llm_server import tool_call
from zorvane import _coretest as core


def _tool_result(request, call_id):
    return next(m for m in request.messages if m.get("role") == "tool" and m.get("tool_call_id") == call_id)


async def test_async_tool_runs_on_the_loop_thread_and_answers_the_model(llm_server, run_config):
    llm_server.script_chat(tool_call("city_weather", {"city": "Recife"}, call_id="c1"), "Faz sol em Recife.")
    agent = Agent(name="Weather", instructions="Responda.", tools=[function_tool(core.city_weather)], model="m")

    result = await Runner.run(agent, "Como está o tempo?", run_config=run_config)

    assert result.final_output == "Faz sol em Recife."
    first, second = llm_server.chat_requests
    advertised = {t["function"]["name"]: t["function"] for t in first.json["tools"]}
    assert advertised["city_weather"]["description"] == "Informa o tempo numa cidade."
    assert advertised["city_weather"]["parameters"]["required"] == ["city"]
    content = _tool_result(second, "c1")["content"]
    assert content == f"Recife: ensolarado (thread {threading.get_ident()})"


async def test_sync_tool_result_reaches_the_model(llm_server, run_config):
    llm_server.script_chat(tool_call("add_numbers", {"a": 2, "b": 40}, call_id="c2"), "42")
    agent = Agent(name="Calc", instructions="Some.", tools=[function_tool(core.add_numbers)], model="m")

    result = await Runner.run(agent, "2+40?", run_config=run_config)

    assert result.final_output == "42"
    content = _tool_result(llm_server.chat_requests[1], "c2")["content"]
    assert content.startswith("42 (thread ")  # the SDK runs sync tools on a worker thread


async def test_bad_tool_arguments_go_back_to_the_model_as_an_error(llm_server, run_config):
    llm_server.script_chat(tool_call("city_weather", {"city": 5}, call_id="c3"), "Desculpe.")
    agent = Agent(name="Weather", instructions="Responda.", tools=[function_tool(core.city_weather)], model="m")

    result = await Runner.run(agent, "?", run_config=run_config)

    assert result.final_output == "Desculpe."
    content = _tool_result(llm_server.chat_requests[1], "c3")["content"]
    assert "error" in content.lower() or "invalid" in content.lower()
    json.dumps(content)
