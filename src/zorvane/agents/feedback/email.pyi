"""Feedback e-mail: SMTP settings, address validation, sending and HTML templates."""

from typing import Any, Dict, Optional
from zorvane.agents.feedback.storage import Ticket

_email_config: Dict[str, Any]
SMTP_HOST: str
SMTP_PORT: int
SMTP_USER: str
SMTP_PASSWORD: str
SMTP_FROM: str
FEEDBACK_EMAIL_DESTINO: str
SMTP_TIMEOUT: int
SMTP_CONFIGURED: bool

def _validar_email(email: str) -> bool: ...

def _enviar_email(destinatario: str, assunto: str, corpo_html: str, corpo_texto: Optional[str] = ...) -> bool: ...

def _gerar_email_confirmacao(ticket: Ticket, email_config: Optional[Dict[str, Any]] = ...) -> str: ...

def _gerar_email_equipe(ticket: Ticket, email_config: Optional[Dict[str, Any]] = ...) -> str: ...
