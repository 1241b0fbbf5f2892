"""Instructions of the usage agent, which explains how to use the service itself."""

from __future__ import annotations

from zorvane.prompts._text import clean, join, section

__all__ = ["get_usage_prompt"]


def get_usage_prompt(
    *,
    description: str = "",
    contact_channels_text: str = "",
    faq_text: str = "",
    how_to_order: str = "",
    system_context: str = "",
) -> str:
    """Instructions of the usage agent, built from the client's description of its service."""
    intro = (
        "Você é o agente de uso do atendimento. Ajude o usuário a entender como o "
        "serviço funciona: o que ele oferece, como fazer um pedido e por quais canais "
        "falar com a empresa.\n"
        "- Responda com base nas informações abaixo; não invente funcionalidades.\n"
        "- Dê instruções em passos curtos quando o usuário quiser fazer algo.\n"
        "- Se a dúvida não for sobre o uso do serviço, transfira a conversa ao agente adequado."
    )
    return join(
        intro,
        section("Sobre o serviço", description),
        section("Como fazer um pedido", how_to_order),
        section("Canais de contato", contact_channels_text),
        section("Perguntas frequentes", faq_text),
        section("Contexto do sistema", system_context),
    )
