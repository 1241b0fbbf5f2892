"""Function tools of the feedback agent: record, look up and list tickets, and mail them.

The ticket store takes no lock and the agents SDK runs plain function tools on
worker threads, so every store operation here runs under this module's one
lock. The tenant comes from the run context (``ContextNote.tenant_id``).
"""

from __future__ import annotations

import logging
import threading
from typing import Any, Dict, List, Optional

from agents import RunContextWrapper, function_tool

from zorvane.agents.feedback import email as mail
from zorvane.agents.feedback import storage

__all__ = ["FEEDBACK_TOOLS", "make_feedback_tools"]

logger = logging.getLogger(__name__)

# Store operations of every feedback agent in the process, one at a time.
_store_lock = threading.Lock()

_PRIORITY_BY_TYPE = {
    "reclamacao": "alta",
    "problema": "alta",
    "duvida": "normal",
    "feedback": "normal",
    "sugestao": "baixa",
    "elogio": "baixa",
}
_MIN_DESCRIPTION = 10


def _tenant(ctx: RunContextWrapper[Any]) -> Optional[str]:
    tenant = getattr(ctx.context, "tenant_id", None)
    return tenant if type(tenant) is str and tenant else None


def _brand_name(email_config: Optional[Dict[str, Any]]) -> str:
    config = email_config if email_config is not None else storage._email_config
    return str(config.get("brand_name", "Atendimento"))


def _mail_enabled() -> bool:
    return bool(storage._email_config.get("enabled", True))


def _summary(ticket: Any) -> str:
    return (
        f"Protocolo {ticket.protocolo}: tipo {ticket.tipo}, prioridade {ticket.prioridade}, "
        f"status {ticket.status}, aberto em {ticket.data_criacao:%d/%m/%Y %H:%M}. "
        f"Descrição: {ticket.descricao}"
    )


def _notify_team(ticket: Any, email_config: Optional[Dict[str, Any]]) -> bool:
    # An operator setting: it may list several addresses separated by commas.
    team = mail.FEEDBACK_EMAIL_DESTINO
    if not team or not _mail_enabled():
        return False
    subject = f"[{str(ticket.prioridade).upper()}] Novo ticket {ticket.protocolo} - {ticket.tipo}"
    text = f"Novo ticket {ticket.protocolo} de {ticket.email_usuario}.\n\n{ticket.descricao}"
    return mail._enviar_email(team, subject, mail._gerar_email_equipe(ticket, email_config), text)


def make_feedback_tools(
    protocol_prefix: Optional[str] = None,
    email_config: Optional[Dict[str, Any]] = None,
    allowed_ticket_types: Optional[List[str]] = None,
) -> List[Any]:
    """A new list of the desk's tools for one agent.

    The tools number tickets with *protocol_prefix* (None: the desk-wide prefix),
    render mails with *email_config* (None: the desk-wide settings) and accept
    only *allowed_ticket_types* when that list is not empty.
    """
    # A member of a text enumeration (TicketType) stands for its value, as in the prompt.
    allowed = [(t if isinstance(t, str) else str(t)).lower() for t in allowed_ticket_types or []]

    @function_tool
    def criar_ticket(
        ctx: RunContextWrapper[Any],
        tipo: str,
        descricao: str,
        email_usuario: str,
        nome_usuario: str = "",
        telefone_usuario: str = "",
        categoria: str = "",
    ) -> str:
        """Registra a solicitação do usuário como ticket e devolve o número de protocolo.

        Args:
            tipo: Tipo do ticket (duvida, feedback, reclamacao, sugestao, elogio, problema ou outro).
            descricao: Descrição detalhada da solicitação, com pelo menos 10 caracteres.
            email_usuario: E-mail do usuário para o retorno.
            nome_usuario: Nome do usuário, se informado.
            telefone_usuario: Telefone do usuário, se informado.
            categoria: Categoria adicional, se houver.
        """
        tipo = tipo.strip().lower()
        email_usuario = email_usuario.strip()
        if not mail._validar_email(email_usuario):
            return f"E-mail inválido: '{email_usuario}'. Peça ao usuário um endereço de e-mail válido."
        if allowed and tipo not in allowed:
            return f"Tipo de ticket não aceito: '{tipo}'. Tipos aceitos: {', '.join(allowed)}."
        if len(descricao.strip()) < _MIN_DESCRIPTION:
            return "A descrição é curta demais. Peça ao usuário mais detalhes sobre a solicitação."
        tenant = _tenant(ctx)
        try:
            with _store_lock:
                protocolo = storage._gerar_protocolo(protocol_prefix, tenant_id=tenant)
                ticket = storage.Ticket(
                    protocolo=protocolo,
                    tipo=tipo,
                    descricao=descricao.strip(),
                    email_usuario=email_usuario,
                    nome_usuario=nome_usuario.strip(),
                    telefone_usuario=telefone_usuario.strip(),
                    prioridade=_PRIORITY_BY_TYPE.get(tipo, "normal"),
                    categoria=categoria.strip(),
                )
                ticket.adicionar_historico("criado", "Ticket registrado pelo agente de feedback")
                storage._salvar_ticket(ticket, tenant_id=tenant)
        except Exception:
            logger.exception("Ticket could not be recorded")
            return (
                "Não foi possível registrar o ticket agora. Peça desculpas ao usuário e "
                "sugira tentar novamente mais tarde; nenhum protocolo foi gerado."
            )
        _notify_team(ticket, email_config)
        return (
            f"Ticket registrado com sucesso. Protocolo: {protocolo}. Tipo: {tipo}. "
            f"Prioridade: {ticket.prioridade}. Informe o protocolo ao usuário."
        )

    @function_tool
    def enviar_email_confirmacao(ctx: RunContextWrapper[Any], protocolo: str) -> str:
        """Envia ao usuário o e-mail de confirmação de um ticket já registrado.

        Args:
            protocolo: Número de protocolo devolvido por criar_ticket.
        """
        with _store_lock:
            ticket = storage._buscar_ticket(protocolo.strip(), tenant_id=_tenant(ctx))
        if ticket is None:
            return f"Ticket {protocolo} não encontrado."
        if not mail._validar_email(ticket.email_usuario):
            return f"O e-mail do ticket {ticket.protocolo} não é válido; a confirmação não foi enviada."
        if not _mail_enabled():
            return "O envio de e-mails está desativado; a confirmação não foi enviada."
        subject = f"Ticket {ticket.protocolo} registrado - {_brand_name(email_config)}"
        text = (
            f"Recebemos sua solicitação. Protocolo: {ticket.protocolo}.\n\n"
            "Guarde este número para acompanhamento."
        )
        html = mail._gerar_email_confirmacao(ticket, email_config)
        if mail._enviar_email(ticket.email_usuario, subject, html, text):
            return f"E-mail de confirmação do ticket {ticket.protocolo} enviado ao usuário."
        return (
            f"Não foi possível enviar o e-mail de confirmação agora; o ticket {ticket.protocolo} "
            "continua registrado."
        )

    @function_tool
    def consultar_ticket(ctx: RunContextWrapper[Any], protocolo: str) -> str:
        """Consulta um ticket pelo número de protocolo.

        Args:
            protocolo: Número de protocolo do ticket.
        """
        with _store_lock:
            ticket = storage._buscar_ticket(protocolo.strip(), tenant_id=_tenant(ctx))
        if ticket is None:
            return f"Ticket {protocolo} não encontrado."
        return _summary(ticket)

    @function_tool
    def listar_tickets(ctx: RunContextWrapper[Any], email_usuario: str, status: str = "") -> str:
        """Lista os tickets de um usuário, do mais recente ao mais antigo.

        Args:
            email_usuario: E-mail do usuário dono dos tickets.
            status: Filtra pelo status (aberto, em_andamento, resolvido...), se informado.
        """
        email_usuario = email_usuario.strip()
        if not mail._validar_email(email_usuario):
            return f"E-mail inválido: '{email_usuario}'. Peça ao usuário um endereço de e-mail válido."
        with _store_lock:
            tickets = storage._listar_tickets(email_usuario, status.strip() or None, tenant_id=_tenant(ctx))
        if not tickets:
            return "Nenhum ticket encontrado para este e-mail."
        return "\n".join(_summary(t) for t in tickets)

    return [criar_ticket, enviar_email_confirmacao, consultar_ticket, listar_tickets]


# The module-level tool set: the desk-wide prefix and mail settings.
FEEDBACK_TOOLS = make_feedback_tools()
