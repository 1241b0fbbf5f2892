"""The scripted LLM server, driven by the real openai client and the real agents SDK."""

from __future__ import annotations

import asyncio
import json
import math
import time

import openai
import pytest
from agents import Agent, OpenAIProvider, RunConfig, Runner, function_tool, set_tracing_disabled
from openai import AsyncOpenAI

from support.llm_server import LLMServer, delayed, embed_text, tool_call


@pytest.fixture
async def client(llm_server: LLMServer):
    # No retries: a scripted failure must surface on the first answer.
    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0) as c:
        yield c


def _cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


# -- the openai client -----------------------------------------------------------


async def test_chat_replies_in_script_order_then_default(client, llm_server):
    llm_server.script_chat("primeira", lambda body: f"eco: {body['messages'][-1]['content']}")
    answers = []
    for question in ("a", "b", "c"):
        response = await client.chat.completions.create(
            model="m-1", messages=[{"role": "user", "content": question}]
        )
        answers.append(response.choices[0].message.content)
    assert answers == ["primeira", "eco: b", "ok"]
    assert response.model == "m-1" and response.usage.total_tokens >= 1
    sent = llm_server.requests_to("/chat/completions")
    assert [r.messages[-1]["content"] for r in sent] == ["a", "b", "c"]
    assert sent[0].header("authorization") == "Bearer test-key"


@pytest.mark.parametrize("stream", [False, True], ids=["json", "sse"])
async def test_tool_calls_parse_in_both_reply_modes(client, llm_server, stream):
    llm_server.script_chat(
        [tool_call("buscar", {"q": "preço"}, call_id="call_1"), tool_call("somar", {"a": 1, "b": 2})],
        "texto final",
    )
    calls = []
    texts = []
    for _ in range(2):
        kwargs = dict(model="m", messages=[{"role": "user", "content": "oi"}])
        if stream:
            pieces, names, args, ids = [], {}, {}, {}
            finish = None
            async for chunk in await client.chat.completions.create(stream=True, **kwargs):
                for choice in chunk.choices:
                    finish = choice.finish_reason or finish
                    if choice.delta.content:
                        pieces.append(choice.delta.content)
                    for tc in choice.delta.tool_calls or []:
                        ids.setdefault(tc.index, tc.id)
                        if tc.function.name:
                            names[tc.index] = tc.function.name
                        args[tc.index] = args.get(tc.index, "") + (tc.function.arguments or "")
            calls.append([(ids[i], names[i], json.loads(args[i])) for i in sorted(names)])
            texts.append(("".join(pieces), finish))
        else:
            message = (await client.chat.completions.create(**kwargs)).choices[0]
            calls.append(
                [(c.id, c.function.name, json.loads(c.function.arguments)) for c in message.message.tool_calls or []]
            )
            texts.append((message.message.content or "", message.finish_reason))
    assert calls[0][0] == ("call_1", "buscar", {"q": "preço"})
    assert calls[0][1][1:] == ("somar", {"a": 1, "b": 2}) and calls[0][1][0].startswith("call_")
    assert calls[1] == []
    assert texts == [("", "tool_calls"), ("texto final", "stop")]


async def test_stream_usage_chunk_when_requested(client, llm_server):
    llm_server.script_chat("uma resposta com cinco palavras")
    stream = await client.chat.completions.create(
        model="m",
        messages=[{"role": "user", "content": "oi"}],
        stream=True,
        stream_options={"include_usage": True},
    )
    usages = [chunk.usage async for chunk in stream if chunk.usage is not None]
    assert [(u.completion_tokens, u.total_tokens) for u in usages] == [(5, 6)]


async def test_embeddings_default_vectors_are_deterministic_and_word_sensitive(client, llm_server):
    texts = ["horário de funcionamento da loja", "qual o horário da loja", "política de devolução"]
    response = await client.embeddings.create(model="emb", input=texts)
    vectors = [d.embedding for d in response.data]
    assert [d.index for d in response.data] == [0, 1, 2] and response.model == "emb"
    # The client asks for base64 float32 by default; decoding must give back our vectors.
    assert all(math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-7) for a, b in zip(vectors[0], embed_text(texts[0])))
    assert _cosine(vectors[0], vectors[1]) > _cosine(vectors[0], vectors[2])
    plain = await client.embeddings.create(model="emb", input="política de devolução", encoding_format="float")
    assert plain.data[0].embedding == pytest.approx(vectors[2], abs=1e-6)


@pytest.mark.parametrize("scripted_as", ["queue", "callable"])
async def test_embeddings_follow_the_script(client, llm_server, scripted_as):
    if scripted_as == "queue":
        llm_server.script_embeddings([[1.0, 0.0], [0.0, 1.0]])
        expected = [[1.0, 0.0], [0.0, 1.0], embed_text("c")]
    else:
        llm_server.script_embeddings(lambda text: [float(len(text)), 1.0])
        expected = [[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]]
    first = await client.embeddings.create(model="e", input=["a", "b"], encoding_format="float")
    second = await client.embeddings.create(model="e", input="c", encoding_format="float")
    got = [d.embedding for d in first.data] + [second.data[0].embedding]
    assert got == [pytest.approx(v) for v in expected]


async def test_responses_output_and_output_text(client, llm_server):
    llm_server.script_responses("resposta sintetizada", lambda body: f"modelo={body['model']}")
    messages = [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]
    first = await client.responses.create(model="m-resp", input=messages)
    second = await client.responses.create(model="m-resp", input=messages)
    third = await client.responses.create(model="m-resp", input=messages)
    assert [first.output_text, second.output_text, third.output_text] == ["resposta sintetizada", "modelo=m-resp", "ok"]
    assert [c.text for item in first.output for c in item.content] == ["resposta sintetizada"]
    assert llm_server.requests_to("/v1/responses")[0].json["input"] == messages


@pytest.mark.parametrize(
    ("path", "status", "error_type"),
    [
        ("/chat/completions", 500, openai.InternalServerError),
        ("/v1/embeddings", 429, openai.RateLimitError),
        ("responses", 401, openai.AuthenticationError),
    ],
)
async def test_fail_next_fails_exactly_the_next_call(client, llm_server, path, status, error_type):
    calls = {
        "chat": lambda: client.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}]),
        "embeddings": lambda: client.embeddings.create(model="e", input="x"),
        "responses": lambda: client.responses.create(model="m", input="x"),
    }
    target = next(name for name in calls if name in path)
    llm_server.fail_next(path, status=status, message="quebrou")
    with pytest.raises(error_type) as caught:
        await calls[target]()
    assert caught.value.status_code == status and "quebrou" in str(caught.value)
    # The other endpoints are untouched, and the failing one recovers.
    for name in calls:
        await calls[name]()


async def test_fail_next_times_outlasts_client_retries(llm_server):
    llm_server.fail_next("/chat/completions", status=503, times=2)
    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="k", max_retries=1) as c:
        with pytest.raises(openai.InternalServerError):
            await c.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}])
        ok = await c.chat.completions.create(model="m", messages=[{"role": "user", "content": "x"}])
    assert ok.choices[0].message.content == "ok"
    assert len(llm_server.requests_to("/chat/completions")) == 3


async def test_serves_concurrent_requests(client, llm_server):
    llm_server.script_embeddings(lambda text: [float(text)])
    results = await asyncio.gather(
        *(client.embeddings.create(model="e", input=str(i), encoding_format="float") for i in range(8))
    )
    assert sorted(r.data[0].embedding[0] for r in results) == [float(i) for i in range(8)]


async def test_delayed_replies_to_concurrent_requests_overlap(client, llm_server):
    llm_server.script_chat(delayed(lambda body: f"eco: {body['messages'][-1]['content']}", 0.3),
                           delayed("segunda", 0.3), delayed(tool_call("t", {"x": 1}), 0.3))
    began = time.perf_counter()
    replies = await asyncio.gather(
        *(client.chat.completions.create(model="m", messages=[{"role": "user", "content": q}]) for q in "abc")
    )
    elapsed = time.perf_counter() - began
    assert 0.3 <= elapsed < 0.55
    contents = sorted(r.choices[0].message.content or r.choices[0].message.tool_calls[0].function.name
                      for r in replies)
    assert contents[0].startswith("eco: ") and contents[1:] == ["segunda", "t"]


def test_unknown_route_and_bad_script_are_reported(llm_server):
    import urllib.error
    import urllib.request

    with pytest.raises(urllib.error.HTTPError) as missing:
        urllib.request.urlopen(llm_server.url + "/v1/nothing", timeout=5)
    assert missing.value.code == 404
    missing.value.close()
    llm_server.script_chat(42)  # not a reply the server understands
    request = urllib.request.Request(
        llm_server.base_url + "/chat/completions",
        data=json.dumps({"model": "m", "messages": []}).encode(),
        headers={"Content-Type": "application/json"},
    )
    with pytest.raises(urllib.error.HTTPError) as broken:
        urllib.request.urlopen(request, timeout=5)
    assert broken.value.code == 500
    broken.value.close()
    assert "unsupported chat reply" in llm_server.errors[0]
    llm_server.reset()  # the fixture fails tests that leave server errors behind
    assert llm_server.requests == [] and llm_server.errors == []


# -- the agents SDK ------------------------------------------------------------


def _run_config(client: AsyncOpenAI) -> RunConfig:
    return RunConfig(model_provider=OpenAIProvider(openai_client=client, use_responses=False))


@pytest.fixture
def no_tracing():
    set_tracing_disabled(True)


async def test_agent_runs_a_function_tool_and_sees_its_result(client, llm_server, no_tracing):
    seen = []

    @function_tool
    def consultar_pedido(numero: str) -> str:
        """Consulta a situação de um pedido pelo número."""
        seen.append(numero)
        return f"pedido {numero}: enviado"

    llm_server.script_chat(tool_call("consultar_pedido", {"numero": "A-17"}, call_id="call_A17"), "Seu pedido foi enviado.")
    agent = Agent(name="Atendente", instructions="Ajude o cliente.", tools=[consultar_pedido], model="m-agent")
    result = await Runner.run(agent, "Onde está meu pedido A-17?", run_config=_run_config(client))

    assert result.final_output == "Seu pedido foi enviado."
    assert seen == ["A-17"]
    first, second = llm_server.requests_to("/chat/completions")
    assert first.json["model"] == "m-agent"
    assert [t["function"]["name"] for t in first.json["tools"]] == ["consultar_pedido"]
    assert first.messages[0] == {"role": "system", "content": "Ajude o cliente."}
    tool_messages = [m for m in second.messages if m["role"] == "tool"]
    assert tool_messages == [{"role": "tool", "tool_call_id": "call_A17", "content": "pedido A-17: enviado"}]


async def test_agent_runs_streamed(client, llm_server, no_tracing):
    llm_server.script_chat("resposta em partes")
    agent = Agent(name="A", instructions="i", model="m")
    result = Runner.run_streamed(agent, "oi", run_config=_run_config(client))
    async for _ in result.stream_events():
        pass
    assert result.final_output == "resposta em partes"
    assert llm_server.requests_to("/chat/completions")[0].json["stream"] is True


async def test_handoff_moves_the_conversation_to_the_specialist(client, llm_server, no_tracing):
    specialist = Agent(name="Financeiro", instructions="Você cuida de boletos.", model="m")
    triage = Agent(name="Triagem", instructions="Encaminhe.", handoffs=[specialist], model="m")

    def answer_as_specialist(body):
        system = body["messages"][0]["content"]
        assert system == "Você cuida de boletos.", system
        return "Segunda via enviada."

    llm_server.script_chat(tool_call("transfer_to_financeiro", {}), answer_as_specialist)
    result = await Runner.run(triage, "Preciso da segunda via do boleto", run_config=_run_config(client))

    assert result.final_output == "Segunda via enviada."
    assert result.last_agent is specialist
    first = llm_server.requests_to("/chat/completions")[0]
    assert "transfer_to_financeiro" in [t["function"]["name"] for t in first.json["tools"]]


async def test_sdk_default_client_reaches_the_server(openai_env):
    # The route zorvane takes for the "custom" provider: one default client for
    # the SDK, on the chat-completions interface, and agents that name a model only.
    from agents import set_default_openai_api, set_default_openai_client

    from zorvane.config import get_config

    config = get_config()
    openai_env.script_chat("pelo cliente padrão")
    async with AsyncOpenAI(base_url=config.custom_base_url, api_key=config.custom_api_key, max_retries=0) as default:
        set_default_openai_client(default, use_for_tracing=False)
        set_default_openai_api("chat_completions")
        result = await Runner.run(Agent(name="A", instructions="i", model="m-default"), "oi")
    assert result.final_output == "pelo cliente padrão"
    (request,) = openai_env.requests_to("/chat/completions")
    assert request.json["model"] == "m-default" and request.header("authorization") == "Bearer test-key"
