"""The feedback agent factory and the desk's function tools, up to a real run.

The tools are invoked the way the agents SDK invokes them (on_invoke_tool,
which runs them on worker threads); the end-to-end run goes through the real
SDK and openai client to the loopback LLM server, and its mails to the
loopback STARTTLS SMTP server.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import re

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.items import ToolCallOutputItem
from agents.tool_context import ToolContext

from support.llm_server import tool_call
from support.feedback_desk import cert_authority, smtp, smtp_factory, store  # noqa: F401  (fixtures)
from zorvane.agents.feedback import agent as fa
from zorvane.agents.feedback import email as mail
from zorvane.agents.feedback import storage as st
from zorvane.agents.feedback import tools as ft
from zorvane.config import RECOMMENDED_PROMPT_PREFIX
from zorvane.models import ContextNote
from zorvane.prompts.feedback import get_feedback_prompt
from zorvane.utils import get_async_client

TOOL_NAMES = ["criar_ticket", "enviar_email_confirmacao", "consultar_ticket", "listar_tickets"]
SINGLE_REPLY = ("\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
                "Você só pode dar UMA resposta antes de transferir.")
HANDOFF = ("Registra dúvidas, feedbacks, reclamações, sugestões e elogios dos usuários através de tickets "
           "com protocolo.")
PROTOCOL = re.compile(r"Protocolo: ([A-Z]+-\d{8}-[0-9A-F]{6})")
TEAM = "time@loja.example, gerente@loja.example"


# -- the factory --------------------------------------------------------------------------------


def test_module_names_and_signature():
    assert fa.__doc__ == "Feedback agent factory: create_feedback_agent."
    assert fa.FeedbackAgent == Agent[ContextNote] and fa.logger.name == "zorvane.agents.feedback.agent"
    assert fa.make_feedback_tools is ft.make_feedback_tools and fa.FEEDBACK_TOOLS is ft.FEEDBACK_TOOLS
    assert fa.configure_feedback_storage is st.configure_feedback_storage
    params = inspect.signature(fa.create_feedback_agent).parameters
    assert list(params) == ["protocol_prefix", "email_brand_color", "email_brand_name", "email_sla_message",
                            "ticket_types", "handoffs", "tools", "guardrails", "name", "custom_instructions",
                            "yaml_instructions", "style_instructions", "single_reply", "model"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    assert params["guardrails"].annotation == "Optional[List[GuardrailCallable]]"
    assert "GuardrailCallable" not in vars(fa)
    import zorvane.agents.feedback as desk
    assert desk.create_feedback_agent is fa.create_feedback_agent and desk.Ticket is st.Ticket


def test_defaults(store, caplog):
    caplog.set_level(logging.INFO, "zorvane.agents.feedback.agent")
    agent = fa.create_feedback_agent()
    assert isinstance(agent, Agent) and agent.name == "Feedback Agent" and agent.handoff_description == HANDOFF
    assert agent.instructions == RECOMMENDED_PROMPT_PREFIX + "\n" + get_feedback_prompt(
        None, "TKT", "Atendimento", "Retornaremos em até 24h úteis.")
    assert [t.name for t in agent.tools] == TOOL_NAMES and all(isinstance(t, FunctionTool) for t in agent.tools)
    assert agent.handoffs == [] and agent.input_guardrails == [] and agent.model is None
    assert [r.getMessage() for r in caplog.records] == ["Created agent: name=Feedback Agent, tools=4, handoffs=0"]


def test_instruction_composition(store):
    agent = fa.create_feedback_agent(custom_instructions="Registre tickets.", yaml_instructions="Regra X.",
                                     style_instructions="\nSeja breve.", single_reply=1, model="gpt-x")
    assert agent.instructions == (RECOMMENDED_PROMPT_PREFIX + " Registre tickets.\n\nRegra X.\nSeja breve."
                                  + SINGLE_REPLY)
    assert agent.model == "gpt-x"
    assert fa.create_feedback_agent(custom_instructions="", model="").instructions == \
        fa.create_feedback_agent().instructions
    assert fa.create_feedback_agent(model="").model is None
    prompt = fa.create_feedback_agent(ticket_types=["pedido"], protocol_prefix="SAC").instructions
    assert "- pedido" in prompt and "SAC-YYYYMMDD-XXXXXX" in prompt


def test_handoffs_guardrails_and_extra_tools(store):
    other = Agent(name="triage_agent")

    @function_tool
    def extra() -> str:
        """Uma ferramenta a mais."""
        return "x"

    tools = [extra]
    agent = fa.create_feedback_agent(handoffs=[other], tools=tools, guardrails=[])
    assert agent.handoffs == [other] and agent.input_guardrails == []
    assert [t.name for t in agent.tools] == TOOL_NAMES + ["extra"] and tools == [extra]


@pytest.mark.parametrize("kwargs, param, expected, got", [
    ({"tools": ()}, "tools", "list", "tuple"),
    ({"name": st.TicketType.OUTRO}, "name", "str", "TicketType"),
    ({"ticket_types": "duvida"}, "ticket_types", "list", "str"),
    ({"custom_instructions": 1}, "custom_instructions", "str", "int"),
])
def test_wrong_types_leave_the_desk_untouched(store, kwargs, param, expected, got):
    with pytest.raises(TypeError) as err:
        fa.create_feedback_agent(protocol_prefix="NOVO", **kwargs)
    assert str(err.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert st._protocol_prefix == "TKT" and st._email_config["brand_name"] == "Atendimento"


def test_each_agent_gets_its_own_prefix_and_mail_settings(store, monkeypatch):
    calls = []
    real = ft.make_feedback_tools

    def recording(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(fa, "make_feedback_tools", recording)
    fa.create_feedback_agent(protocol_prefix="NOR", email_brand_name="Norte", ticket_types=["duvida"])
    fa.create_feedback_agent(protocol_prefix="SUL", email_brand_color="#123456")
    assert calls == [
        {"protocol_prefix": "NOR", "allowed_ticket_types": ["duvida"],
         "email_config": {"brand_color": "#4A90D9", "brand_name": "Norte",
                          "sla_message": "Retornaremos em até 24h úteis."}},
        {"protocol_prefix": "SUL", "allowed_ticket_types": None,
         "email_config": {"brand_color": "#123456", "brand_name": "Atendimento",
                          "sla_message": "Retornaremos em até 24h úteis."}},
    ]
    assert list(calls[0]["email_config"]) == ["brand_color", "brand_name", "sla_message"]
    assert st._protocol_prefix == "SUL" and st._email_config["brand_color"] == "#123456"
    assert st._allowed_ticket_types is None


def test_building_an_agent_keeps_a_path_set_explicitly(store, tmp_path):
    chosen = tmp_path / "escolhido.json"
    st.configure_feedback_storage(storage_path=chosen)
    fa.create_feedback_agent(protocol_prefix="SAC")
    assert st._storage_path == chosen


# -- the tools ----------------------------------------------------------------------------------


async def invoke(tool: FunctionTool, arguments: dict, tenant=None) -> str:
    raw = json.dumps(arguments)
    context = ToolContext(context=ContextNote(tenant_id=tenant), tool_name=tool.name, tool_call_id="call_1",
                          tool_arguments=raw)
    return await tool.on_invoke_tool(context, raw)


def tools_by_name(**kwargs):
    return {t.name: t for t in ft.make_feedback_tools(**kwargs)}


def new_ticket(**fields):
    return {"tipo": "reclamacao", "descricao": "O produto chegou quebrado.", "email_usuario": "ana@x.io",
            "nome_usuario": "Ana", "telefone_usuario": "", "categoria": "", **fields}


async def test_criar_ticket_records_for_the_tenant_and_notifies_the_team(store, smtp, monkeypatch):
    monkeypatch.setattr(mail, "FEEDBACK_EMAIL_DESTINO", TEAM)
    tools = tools_by_name(protocol_prefix="NOR", email_config={"brand_name": "Norte"})
    answer = await invoke(tools["criar_ticket"], new_ticket(tipo=" Reclamacao "), tenant="loja-norte")

    protocol = PROTOCOL.search(answer).group(1)
    assert protocol.startswith("NOR-") and "Ticket registrado com sucesso" in answer
    saved = st._buscar_ticket(protocol, tenant_id="loja-norte")
    assert (saved.tipo, saved.prioridade, saved.nome_usuario) == ("reclamacao", "alta", "Ana")
    assert [e["acao"] for e in saved.historico] == ["criado"]
    assert st._buscar_ticket(protocol) is None
    assert protocol in json.loads(store.read_text())["tenants"]["loja-norte"]
    (team,) = smtp.received
    assert team.rcpt_tos == ["time@loja.example", "gerente@loja.example"]
    assert team.message["Subject"] == f"[ALTA] Novo ticket {protocol} - reclamacao"
    assert "🎫 Novo Ticket - Norte" in team.message.get_body(("html",)).get_content()


@pytest.mark.parametrize("fields, allowed, answer", [
    ({"email_usuario": "ana@x"}, None, "E-mail inválido"),
    ({"email_usuario": "ana@x.io\nBcc: b@x.io"}, None, "E-mail inválido"),
    ({"tipo": "elogio"}, ["reclamacao", "DUVIDA"], "Tipo de ticket não aceito: 'elogio'. Tipos aceitos: "
                                                   "reclamacao, duvida."),
    ({"descricao": "quebrou"}, None, "A descrição é curta demais"),
    ({"tipo": "elogio"}, [st.TicketType.DUVIDA], "Tipos aceitos: duvida."),
])
async def test_criar_ticket_refuses_bad_input_before_recording(store, smtp, monkeypatch, fields, allowed, answer):
    monkeypatch.setattr(mail, "FEEDBACK_EMAIL_DESTINO", TEAM)
    tools = tools_by_name(allowed_ticket_types=allowed)
    assert answer in await invoke(tools["criar_ticket"], new_ticket(**fields))
    assert st._all_buckets() == {} and smtp.handler.commands == [] and not store.exists()


async def test_allowed_types_given_as_enum_members_accept_their_values(store):
    tools = tools_by_name(allowed_ticket_types=[st.TicketType.DUVIDA, "Reclamacao"])
    for tipo in ("duvida", "reclamacao"):
        assert "Ticket registrado com sucesso" in await invoke(tools["criar_ticket"], new_ticket(tipo=tipo))


async def test_a_ticket_that_cannot_be_recorded_is_reported_as_such(store, smtp, tmp_path, monkeypatch):
    monkeypatch.setattr(mail, "FEEDBACK_EMAIL_DESTINO", TEAM)
    (tmp_path / "bloqueio").write_text("")
    st.configure_feedback_storage(storage_path=tmp_path / "bloqueio" / "t.json")
    answer = await invoke(ft.FEEDBACK_TOOLS[0], new_ticket())
    assert "Não foi possível registrar o ticket" in answer and "Protocolo:" not in answer
    assert smtp.received == []


async def test_confirmation_mail_goes_to_the_customer_of_the_tenants_ticket(store, smtp):
    tools = tools_by_name(email_config={"brand_name": "Norte", "brand_color": "#660099"})
    protocol = PROTOCOL.search(await invoke(tools["criar_ticket"], new_ticket(), tenant="norte")).group(1)

    assert "não encontrado" in await invoke(tools["enviar_email_confirmacao"], {"protocolo": protocol})
    answer = await invoke(tools["enviar_email_confirmacao"], {"protocolo": protocol.lower()}, tenant="norte")
    assert answer == f"E-mail de confirmação do ticket {protocol} enviado ao usuário."
    (sent,) = smtp.received
    assert sent.rcpt_tos == ["ana@x.io"] and sent.message["Subject"] == f"Ticket {protocol} registrado - Norte"
    html = sent.message.get_body(("html",)).get_content()
    assert html.count("#660099") == 3 and protocol in html


async def test_failed_confirmation_mail_is_reported(store, smtp, monkeypatch):
    tools = tools_by_name()
    protocol = PROTOCOL.search(await invoke(tools["criar_ticket"], new_ticket())).group(1)
    monkeypatch.setattr(mail, "SMTP_PASSWORD", "errada")
    answer = await invoke(tools["enviar_email_confirmacao"], {"protocolo": protocol})
    assert answer.startswith("Não foi possível enviar o e-mail de confirmação agora")


async def test_lookup_and_listing_stay_within_the_tenant(store, smtp):
    tools = tools_by_name()
    first = PROTOCOL.search(await invoke(tools["criar_ticket"], new_ticket(), tenant="a")).group(1)
    await invoke(tools["criar_ticket"], new_ticket(tipo="elogio", descricao="Atendimento excelente!"), tenant="a")
    await invoke(tools["criar_ticket"], new_ticket(email_usuario="bia@x.io"), tenant="b")
    assert first in await invoke(tools["consultar_ticket"], {"protocolo": first}, tenant="a")
    assert "não encontrado" in await invoke(tools["consultar_ticket"], {"protocolo": first}, tenant="b")
    listed = await invoke(tools["listar_tickets"], {"email_usuario": "ANA@x.io", "status": ""}, tenant="a")
    assert len(listed.splitlines()) == 2 and "bia" not in listed
    assert "Nenhum ticket" in await invoke(tools["listar_tickets"], {"email_usuario": "ana@x.io",
                                                                      "status": "fechado"}, tenant="a")


async def test_tools_on_worker_threads_lose_no_ticket(store):
    tools = tools_by_name()
    answers = await asyncio.gather(*[
        invoke(tools["criar_ticket"], new_ticket(descricao=f"Pedido número {i:03d} atrasado"),
               tenant=f"t{i % 3}") for i in range(60)])
    protocols = {PROTOCOL.search(a).group(1) for a in answers}
    assert len(protocols) == 60
    doc = json.loads(store.read_text())
    assert {k for bucket in doc["tenants"].values() for k in bucket} == protocols


# -- a real run -------------------------------------------------------------------------------------


@pytest.fixture
async def loopback_client(openai_env):
    client = get_async_client()  # for the custom provider this also becomes the SDK's default
    yield client
    await client.close()


def confirm_created_ticket(body):
    """The model's second turn: confirm the ticket whose protocol the first tool call returned."""
    outputs = [m["content"] for m in body["messages"] if m.get("role") == "tool"]
    return tool_call("enviar_email_confirmacao", {"protocolo": PROTOCOL.search(outputs[-1]).group(1)})


async def test_the_agent_records_a_ticket_and_mails_in_a_real_run(store, smtp, openai_env, loopback_client,
                                                                  monkeypatch):
    monkeypatch.setattr(mail, "FEEDBACK_EMAIL_DESTINO", TEAM)
    agent = fa.create_feedback_agent(protocol_prefix="SAC", email_brand_name="Loja Norte",
                                     email_brand_color="#660099")
    openai_env.script_chat(
        tool_call("criar_ticket", new_ticket(tipo="problema", descricao="O app fecha ao abrir o carrinho.")),
        confirm_created_ticket,
        "Seu ticket foi registrado e enviamos a confirmação por e-mail.",
    )

    result = await Runner.run(agent, "O app fecha sozinho, meu e-mail é ana@x.io",
                              context=ContextNote(tenant_id="loja-norte"))

    assert result.final_output == "Seu ticket foi registrado e enviamos a confirmação por e-mail."
    created, confirmed = [i.output for i in result.new_items if isinstance(i, ToolCallOutputItem)]
    protocol = PROTOCOL.search(created).group(1)
    assert protocol.startswith("SAC-") and protocol in confirmed
    stored = json.loads(store.read_text())["tenants"]["loja-norte"][protocol]
    assert (stored["tipo"], stored["prioridade"], stored["email_usuario"]) == ("problema", "alta", "ana@x.io")
    team, customer = smtp.received
    assert team.rcpt_tos == ["time@loja.example", "gerente@loja.example"] and customer.rcpt_tos == ["ana@x.io"]
    assert customer.message["Subject"] == f"Ticket {protocol} registrado - Loja Norte"
    assert [p.get_content_type() for p in customer.message.iter_parts()] == ["text/plain", "text/html"]
    first = openai_env.chat_requests[0].json
    assert {t["function"]["name"] for t in first["tools"]} == set(TOOL_NAMES)
