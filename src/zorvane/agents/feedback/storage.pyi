"""Feedback storage layer: Ticket dataclass, in-memory + JSON persistence,"""

from dataclasses import dataclass
from datetime import datetime
from enum import Enum
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

class TicketType(str, Enum):
    DUVIDA = 'duvida'
    FEEDBACK = 'feedback'
    RECLAMACAO = 'reclamacao'
    SUGESTAO = 'sugestao'
    ELOGIO = 'elogio'
    PROBLEMA = 'problema'
    OUTRO = 'outro'
    _use_args_: bool

class TicketPriority(str, Enum):
    BAIXA = 'baixa'
    NORMAL = 'normal'
    ALTA = 'alta'
    URGENTE = 'urgente'
    _use_args_: bool

class TicketStatus(str, Enum):
    ABERTO = 'aberto'
    EM_ANDAMENTO = 'em_andamento'
    AGUARDANDO = 'aguardando_usuario'
    RESOLVIDO = 'resolvido'
    FECHADO = 'fechado'
    CANCELADO = 'cancelado'
    _use_args_: bool

@dataclass
class Ticket:
    protocolo: str
    tipo: str
    descricao: str
    email_usuario: str
    nome_usuario: str = ...
    telefone_usuario: str = ...
    prioridade: str = ...
    status: str = ...
    categoria: str = ...
    data_criacao: datetime = ...
    data_atualizacao: datetime = ...
    resposta: Optional[str] = ...
    atendente: Optional[str] = ...
    historico: List[Dict[str, Any]] = ...
    def adicionar_historico(self, acao: str, detalhes: str = ...) -> None: ...
_tickets_storage: Dict[Any, Any]
_tenants_tickets: Dict[Any, Any]
_DEFAULT_TENANT_KEY: str
_protocol_prefix: str
_email_config: Dict[str, Any]

def configure_feedback_storage(protocol_prefix: str = ..., email_brand_color: str = ..., email_brand_name: str = ..., email_sla_message: str = ..., allowed_ticket_types: Optional[List[str]] = ..., storage_path: Optional[Union[str, Path]] = ...) -> None: ...

def _get_storage_path() -> Path: ...

def _bucket_for(tenant_id: Optional[str]) -> Dict[str, Ticket]: ...

def _all_buckets() -> Dict[str, Dict[str, Ticket]]: ...

def _gerar_protocolo(prefix: Optional[str] = ..., *, tenant_id: Optional[str] = ...) -> str: ...

def _salvar_ticket(ticket: Ticket, *, tenant_id: Optional[str] = ...) -> None: ...

def _buscar_ticket(protocolo: str, *, tenant_id: Optional[str] = ...) -> Optional[Ticket]: ...

def _listar_tickets(email: Optional[str] = ..., status: Optional[str] = ..., *, tenant_id: Optional[str] = ...) -> List[Ticket]: ...

def _ticket_to_dict(ticket: Ticket) -> Dict[str, Any]: ...

def _ticket_from_dict(ticket_data: Dict[str, Any]) -> Ticket: ...

def _load_tickets_from_file() -> None: ...

def _save_tickets_to_file() -> None: ...
