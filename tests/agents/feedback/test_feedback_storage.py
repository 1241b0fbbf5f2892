"""Tickets, the ticket store and the ticket file.

Files live in tmp_path. The file's text is compared with what the
interpreter's json.dumps(indent=2, ensure_ascii=False) writes, the form peers
of this system read and write; damaged and foreign files must survive; the
SIGKILL test kills a child process while it saves tickets.
"""

from __future__ import annotations

import contextlib
import gc
import json
import logging
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid
from collections import OrderedDict
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from support.fresh import python_path
from support.instrument import HOST_CHANGES, change_init, init_calls
from support.feedback_desk import store  # noqa: F401  (fixture)
from support.limits import int_digits, recursion_headroom
from zorvane.agents.feedback import email as mail
from zorvane.agents.feedback import storage as st

LOGGER = "zorvane.agents.feedback.storage"
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
T0 = datetime(2025, 3, 5, 14, 7, 0)


def ticket(protocolo="TKT-20250305-A1B2C3", **fields):
    base = dict(tipo="duvida", descricao="Como troco minha senha?", email_usuario="ana@x.io",
                data_criacao=T0, data_atualizacao=T0)
    base.update(fields)
    return st.Ticket(protocolo, **base)


def as_dict(t):
    return {"protocolo": t.protocolo, "tipo": t.tipo, "descricao": t.descricao, "email_usuario": t.email_usuario,
            "nome_usuario": t.nome_usuario, "telefone_usuario": t.telefone_usuario, "prioridade": t.prioridade,
            "status": t.status, "categoria": t.categoria, "data_criacao": t.data_criacao.isoformat(),
            "data_atualizacao": t.data_atualizacao.isoformat(), "resposta": t.resposta, "atendente": t.atendente,
            "historico": t.historico}


def dumps(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


def logged(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# -- tickets ---------------------------------------------------------------------------


def test_enums_are_text_valued_in_their_order():
    assert [(m.name, m.value) for m in st.TicketStatus] == [
        ("ABERTO", "aberto"), ("EM_ANDAMENTO", "em_andamento"), ("AGUARDANDO", "aguardando_usuario"),
        ("RESOLVIDO", "resolvido"), ("FECHADO", "fechado"), ("CANCELADO", "cancelado")]
    assert [m.value for m in st.TicketType] == ["duvida", "feedback", "reclamacao", "sugestao", "elogio",
                                                "problema", "outro"]
    assert [m.value for m in st.TicketPriority] == ["baixa", "normal", "alta", "urgente"]
    assert st.TicketStatus.AGUARDANDO == "aguardando_usuario" and st.TicketStatus("fechado") is st.TicketStatus.FECHADO
    assert st.TicketType.__doc__ == "Default ticket types."


def test_a_ticket_from_its_required_fields():
    before = datetime.now()
    a, b = st.Ticket("P-1", "QUEIXA", "d", "e@x.io"), st.Ticket("P-2", "duvida", "d", "e@x.io")
    assert (a.nome_usuario, a.telefone_usuario, a.categoria, a.prioridade, a.status, a.resposta, a.atendente,
            a.historico) == ("", "", "", "normal", "aberto", None, None, [])
    assert a.tipo == "QUEIXA" and before <= a.data_criacao <= a.data_atualizacao <= datetime.now()
    assert a.historico is not b.historico
    assert repr(a).startswith("Ticket(protocolo='P-1', tipo='QUEIXA', descricao='d', email_usuario='e@x.io', "
                              "nome_usuario='', ")
    assert repr(a).endswith(", resposta=None, atendente=None, historico=[])")
    with pytest.raises(TypeError):
        st.Ticket("P-1", "duvida", "d")
    with pytest.raises(TypeError):
        st.Ticket("P-1", "duvida", "d", "e", prazo=1)
    with pytest.raises(TypeError):
        hash(a)


def test_equality_compares_every_field():
    a, b = ticket(), ticket()
    assert a == b
    b.status = st.TicketStatus.FECHADO
    assert a != b and b.status == "fechado"


def test_adicionar_historico_appends_an_entry_and_touches_the_ticket():
    t = st.Ticket("P-1", "duvida", "d", "e@x.io")
    history = t.historico
    t.adicionar_historico("criado")
    t.adicionar_historico(acao="status", detalhes="aberto -> fechado")
    assert t.historico is history and [list(e) for e in history] == [["data", "acao", "detalhes"]] * 2
    assert [(e["acao"], e["detalhes"]) for e in history] == [("criado", ""), ("status", "aberto -> fechado")]
    assert datetime.fromisoformat(history[-1]["data"]) <= t.data_atualizacao


@pytest.mark.parametrize("args, param, got", [
    ((None,), "acao", "NoneType"),
    ((st.TicketType.OUTRO,), "acao", "TicketType"),
    (("ok", 3), "detalhes", "int"),
])
def test_adicionar_historico_refuses_non_text_and_changes_nothing(args, param, got):
    t = ticket()
    with pytest.raises(TypeError) as err:
        t.adicionar_historico(*args)
    assert str(err.value) == TYPE_ERROR.format(param, "str", got)
    assert t.historico == [] and t.data_atualizacao == T0


# -- argument checks and settings ----------------------------------------------------------


@pytest.mark.parametrize("call, param, expected, got", [
    (lambda: st.configure_feedback_storage(protocol_prefix=st.TicketType.OUTRO), "protocol_prefix", "str",
     "TicketType"),
    (lambda: st.configure_feedback_storage("SAC", "#fff", "Loja", None), "email_sla_message", "str", "NoneType"),
    (lambda: st.configure_feedback_storage(allowed_ticket_types=("duvida",)), "allowed_ticket_types", "list",
     "tuple"),
    (lambda: st._bucket_for(1), "tenant_id", "str", "int"),
    (lambda: st._gerar_protocolo(b"SAC"), "prefix", "str", "bytes"),
    (lambda: st._salvar_ticket(ticket(), tenant_id=st.TicketType.OUTRO), "tenant_id", "str", "TicketType"),
    (lambda: st._buscar_ticket(None), "protocolo", "str", "NoneType"),
    (lambda: st._listar_tickets(status=st.TicketStatus.ABERTO), "status", "str", "TicketStatus"),
    (lambda: st._ticket_from_dict(OrderedDict()), "ticket_data", "dict", "collections.OrderedDict"),
])
def test_arguments_of_another_type_are_refused_before_anything_changes(store, call, param, expected, got):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == TYPE_ERROR.format(param, expected, got)
    assert (st._protocol_prefix, st._allowed_ticket_types, st._storage_path) == ("TKT", None, store)
    assert st._tenants_tickets == {} and st._tickets_storage == {} and not store.exists()


def test_configure_updates_the_mapping_the_mail_module_holds(store):
    assert mail._email_config is st._email_config
    types = ["duvida"]
    st.configure_feedback_storage("SAC", "#660099", "Loja", "Em 2 dias.", types)
    assert st._protocol_prefix == "SAC" and st._allowed_ticket_types is types
    assert mail._email_config == {"enabled": True, "brand_color": "#660099", "brand_name": "Loja",
                                  "sla_message": "Em 2 dias."}


def test_a_path_set_once_is_kept_until_another_is_given(store, tmp_path, monkeypatch):
    monkeypatch.setenv("FEEDBACK_STORAGE_PATH", str(tmp_path / "env.json"))
    st.configure_feedback_storage(storage_path=str(tmp_path / "explicit.json"))
    st.configure_feedback_storage()
    st.configure_feedback_storage(storage_path="")
    assert st._get_storage_path() == tmp_path / "explicit.json"
    st.configure_feedback_storage(storage_path=tmp_path / "other.json")
    assert st._storage_path == tmp_path / "other.json"


def test_an_unresolved_path_comes_from_the_environment_then_the_working_directory(store, tmp_path, monkeypatch):
    monkeypatch.setattr(st, "_storage_path", None)
    monkeypatch.chdir(tmp_path)
    assert st._get_storage_path() == tmp_path / "feedback_tickets.json"
    monkeypatch.setenv("FEEDBACK_STORAGE_PATH", "rel/t.json")
    assert st._get_storage_path() == tmp_path / "feedback_tickets.json"  # read only while unresolved
    monkeypatch.setattr(st, "_storage_path", None)
    st.configure_feedback_storage()
    assert st._storage_path == Path("rel/t.json")
    with pytest.raises(TypeError):
        st.configure_feedback_storage(storage_path=42)


# -- buckets, protocol numbers, saving, finding, listing ---------------------------------------


def test_bucket_routing(store, monkeypatch):
    default = st._bucket_for(None)
    assert st._bucket_for("") is default and st._bucket_for("_default") is default
    assert st._bucket_for("_Default") is not default and st._bucket_for(" _default") is not default
    assert list(st._tenants_tickets) == ["_Default", " _default"]
    replaced = {}
    monkeypatch.setattr(st, "_tickets_storage", replaced)
    assert st._bucket_for(tenant_id=None) is replaced
    st._tenants_tickets["loja"] = OrderedDict()
    with pytest.raises(TypeError, match=r"^Expected dict, got collections.OrderedDict$"):
        st._bucket_for("loja")


def test_all_buckets_lists_only_populated_ones(store):
    assert st._all_buckets() == {}
    st._buscar_ticket("X", tenant_id="vazio")
    st._salvar_ticket(ticket(), tenant_id="loja")
    assert st._all_buckets() == {"loja": st._tenants_tickets["loja"]}
    st._salvar_ticket(ticket())
    assert list(st._all_buckets()) == ["_default", "loja"]


@pytest.mark.parametrize("prefix, begins", [(None, "SAC-"), ("", "-"), ("sup", "sup-")])
def test_protocol_numbers(store, prefix, begins):
    st.configure_feedback_storage(protocol_prefix="SAC")
    number = st._gerar_protocolo(prefix)
    date, unique = number[len(begins):].split("-")
    assert number.startswith(begins) and len(number) == len(begins) - 1 + 16
    assert date == datetime.now().strftime("%Y%m%d") and all(c in "0123456789ABCDEF" for c in unique)


def test_a_protocol_number_in_use_in_the_tenants_bucket_is_generated_again(store, monkeypatch):
    ids = iter([uuid.UUID("abcdef00" * 4), uuid.UUID("abcdef00" * 4), uuid.UUID("12345600" * 4)])
    taken = f"TKT-{datetime.now():%Y%m%d}-ABCDEF"
    st._salvar_ticket(ticket(taken.lower()), tenant_id="loja")
    monkeypatch.setattr(uuid, "uuid4", lambda: next(ids))
    assert st._gerar_protocolo(tenant_id="loja").endswith("-123456")
    ids = iter([uuid.UUID("abcdef00" * 4)])
    assert st._gerar_protocolo() == taken  # free in the default bucket


def test_saving_finding_and_case(store):
    t = ticket("tkt-1")
    st._salvar_ticket(t)
    assert st._buscar_ticket("TKT-1") is t and st._buscar_ticket("tkt-1") is t and t.protocolo == "tkt-1"
    assert st._buscar_ticket(" TKT-1") is None
    st._salvar_ticket(ticket("first"))
    replacement = ticket("TKT-1", descricao="outra")
    st._salvar_ticket(replacement)
    assert list(st._tickets_storage.items()) == [("TKT-1", replacement), ("FIRST", st._tickets_storage["FIRST"])]


def test_tenants_do_not_see_each_others_tickets(store):
    north, south = ticket(descricao="norte"), ticket(descricao="sul")
    st._salvar_ticket(north, tenant_id="loja-norte")
    st._salvar_ticket(south, tenant_id="loja-sul")
    assert st._buscar_ticket(north.protocolo, tenant_id="loja-norte") is north
    assert st._buscar_ticket(north.protocolo, tenant_id="loja-sul") is south
    assert st._buscar_ticket(north.protocolo) is None and st._listar_tickets() == []
    assert st._listar_tickets(tenant_id="loja-norte") == [north]


def test_listing_filters_and_orders_newest_first(store):
    old = ticket("A", data_criacao=T0 - timedelta(days=1), email_usuario="Ana@X.io")
    same1, same2 = ticket("B", status="Fechado"), ticket("C")
    new = ticket("D", data_criacao=T0 + timedelta(seconds=1), email_usuario="bia@x.io")
    for t in (same1, old, new, same2):
        st._salvar_ticket(t)
    assert st._listar_tickets() == [new, same1, same2, old]
    assert st._listar_tickets(email="") == st._listar_tickets(status=None)
    assert st._listar_tickets("ANA@x.IO") == [same1, same2, old]
    assert st._listar_tickets(" ana@x.io") == []
    assert st._listar_tickets(status="FECHADO") == [same1]
    listed = st._listar_tickets()
    listed.clear()
    assert len(st._tickets_storage) == 4


def test_a_ticket_without_an_upper_case_protocol_is_not_stored(store):
    t = ticket()
    t.protocolo = None
    with pytest.raises(AttributeError):
        st._salvar_ticket(t, tenant_id="loja")
    assert st._tenants_tickets == {"loja": {}} and not store.exists()


# -- the ticket file: layouts and text ---------------------------------------------------------


def test_single_tenant_layout_is_json_dumps_of_the_tickets(store):
    a, b = ticket("tkt-1", descricao="Retornaremos em até 24h úteis. 😀", nome_usuario="Zé"), ticket("B")
    a.adicionar_historico("criado", "via chat")
    a.data_criacao = datetime(2025, 3, 5, 14, 7, 0, 0)
    st._salvar_ticket(a)
    st._salvar_ticket(b)
    text = store.read_text(encoding="utf-8")
    assert text == dumps({"tickets": {"TKT-1": as_dict(a), "B": as_dict(b)}})
    assert "até 24h úteis. 😀" in text and '"data_criacao": "2025-03-05T14:07:00"' in text
    assert not text.endswith("\n") and not store.read_bytes().startswith(b"\xef\xbb\xbf")


def test_per_tenant_layout_once_a_named_tenant_holds_tickets(store):
    d, n = ticket("D"), ticket("N")
    st._salvar_ticket(n, tenant_id="loja-norte")
    assert json.loads(store.read_text()) == {"version": 2, "tenants": {"loja-norte": {"N": as_dict(n)}}}
    st._salvar_ticket(d)
    assert store.read_text() == dumps({"version": 2, "tenants": {"_default": {"D": as_dict(d)},
                                                                 "loja-norte": {"N": as_dict(n)}}})


def test_an_empty_store_writes_an_empty_single_tenant_document(store):
    st._save_tickets_to_file()
    assert store.read_text() == '{\n  "tickets": {}\n}'


@pytest.mark.parametrize("historico", [
    [{"data": "x", "acao": "a\"\\\n\r\t\b\f\x01\x1f\x7f\u2028", "detalhes": "ç"}],
    [{"n": 1, "f": 1.5, "big": 10 ** 30, "neg": -0.0, "nan": float("nan"), "inf": float("-inf"),
      "t": True, "nada": None, "lista": [], "obj": {}, "tupla": (1, [2, {"k": "v"}])}],
    [OrderedDict(data="x", acao="y", detalhes="z")],   # a mapping subclass: the interpreter's encoder
])
def test_the_document_text_equals_the_interpreters_encoder(store, historico):
    t = ticket(historico=historico, resposta="sim", atendente="Bia",
               data_atualizacao=datetime(2025, 1, 2, 3, 4, 5, 6, tzinfo=timezone(timedelta(hours=-3))))
    st._salvar_ticket(t)
    assert store.read_text(encoding="utf-8") == dumps({"tickets": {t.protocolo: st._ticket_to_dict(t)}})
    assert '"data_atualizacao": "2025-01-02T03:04:05.000006-03:00"' in store.read_text()


def test_a_value_no_encoder_takes_fails_the_save_and_keeps_the_file(store, caplog):
    st._salvar_ticket(ticket("A"))
    before = store.read_bytes()
    with pytest.raises(TypeError):
        st._salvar_ticket(ticket("B", categoria=object()))
    assert store.read_bytes() == before and "B" in st._tickets_storage
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao salvar tickets no arquivo: ")


def test_save_then_load_gives_equal_tickets(store):
    saved = [ticket("A", tipo=st.TicketType.ELOGIO, prioridade=st.TicketPriority.BAIXA),
             ticket("B", data_criacao=datetime(2025, 1, 1, 0, 0, 0, 123456))]
    saved[0].adicionar_historico("criado")
    for t in saved:
        st._salvar_ticket(t, tenant_id="loja")
    st._tenants_tickets.clear()
    st._load_tickets_from_file()
    loaded = st._listar_tickets(tenant_id="loja")
    assert sorted(loaded, key=lambda t: t.protocolo) == saved
    assert [(type(t.tipo), t.tipo) for t in loaded] == [(str, "elogio"), (str, "duvida")]


# -- the ticket file: reading --------------------------------------------------------------------


@pytest.mark.parametrize("change", HOST_CHANGES)
def test_a_host_changing_ticket_init_in_place_gets_it_run_for_every_loaded_ticket(store, monkeypatch, change):
    saved = [ticket("A"), ticket("B", prioridade="alta"), ticket("C")]
    for t in saved:
        st._salvar_ticket(t)
    change_init(monkeypatch, st.Ticket, change)
    st._tickets_storage.clear()
    with init_calls(st.Ticket) as built:
        st._load_tickets_from_file()
    assert list(st._tickets_storage.values()) == saved
    assert list(map(id, built)) == list(map(id, st._tickets_storage.values()))



def write_peer_file(path: Path, doc) -> None:
    path.write_text(dumps(doc) if not isinstance(doc, str) else doc, encoding="utf-8")


def test_files_of_either_layout_are_read(store):
    n = as_dict(ticket("n-1", descricao="norte"))
    write_peer_file(store, {"tenants": {"_default": {"d-1": as_dict(ticket("d-1"))}, "loja-norte": {"n-1": n}}})
    st._tenants_tickets["antiga"] = {}
    assert st._buscar_ticket("N-1", tenant_id="loja-norte").descricao == "norte"
    assert list(st._tickets_storage) == ["D-1"] and list(st._tenants_tickets) == ["loja-norte"]
    assert st._tickets_storage["D-1"].protocolo == "d-1"


def test_an_empty_object_is_an_empty_single_tenant_file(store):
    write_peer_file(store, {})
    st._tenants_tickets["loja"] = {}
    keep = st._tickets_storage
    st._load_tickets_from_file()
    assert st._tickets_storage == {} and st._tickets_storage is not keep and "loja" in st._tenants_tickets


def test_lookups_try_the_file_while_the_store_is_empty(store):
    assert st._buscar_ticket("A") is None and st._listar_tickets() == []
    write_peer_file(store, {"tickets": {"A": as_dict(ticket("A"))}})
    assert st._listar_tickets() == [ticket("A")]


@pytest.mark.parametrize("value", [
    "2025-03-05", "2025-03-05T14", "2025-03-05 14:07", "2025-03-05x14:07:09", "2025-03-05T14:07:09.123",
    "2025-03-05T14:07:09.123456", "2025-03-05T14:07:09+05:30", "2025-03-05T14:07-03:00",
])
def test_date_time_texts_accepted(value):
    got = st._ticket_from_dict({**as_dict(ticket()), "data_criacao": value})
    expected = datetime.fromisoformat(value if "x" not in value else value.replace("x", "T"))
    assert got.data_criacao == expected and got.data_criacao.tzinfo == expected.tzinfo


@pytest.mark.parametrize("value", [
    "2025-03-05T14:07:09Z", "2025-03-05T14:07:09.12", "20250305", "2025-03-05T", "2025-03-05T1", 1741183620,
    "2025-13-05", "2025-03-05T14:07:09+0530", "٢٠٢٥-03-05",
])
def test_date_time_texts_refused(value):
    with pytest.raises((ValueError, TypeError)):
        st._ticket_from_dict({**as_dict(ticket()), "data_atualizacao": value})


def test_ticket_from_dict_leaves_its_argument_alone_and_requires_the_dates():
    data = as_dict(ticket())
    copy = dict(data)
    st._ticket_from_dict(ticket_data=data)
    assert data == copy
    del data["data_atualizacao"]
    with pytest.raises(KeyError, match="data_atualizacao"):
        st._ticket_from_dict(data)
    with pytest.raises(TypeError):
        st._ticket_from_dict({**copy, "prazo": 1})


DAMAGED = {
    "not json": "{ isto não é json",
    "cut short": dumps({"tickets": {"A": as_dict(ticket("A"))}})[:-40],
    "a list": "[1, 2]",
    "foreign object": '{"settings": {"theme": "dark"}}',
    "tenants not an object": '{"version": 2, "tenants": [1]}',
    "bad date part-way": dumps({"tickets": {"A": as_dict(ticket("A")),
                                            "B": {**as_dict(ticket("B")), "data_criacao": "2025-03-05Z"}}}),
    "missing date part-way": dumps({"version": 2, "tenants": {"loja": {
        "A": as_dict(ticket("A")), "B": {k: v for k, v in as_dict(ticket("B")).items() if k != "data_criacao"},
        "C": as_dict(ticket("C"))}}}),
    "byte-order mark": "\ufeff" + dumps({"tickets": {}}),
}


@pytest.mark.parametrize("name", list(DAMAGED))
def test_a_damaged_or_foreign_file_is_moved_aside_never_overwritten(store, caplog, name):
    write_peer_file(store, DAMAGED[name])
    original = store.read_bytes()
    st._listar_tickets(tenant_id="loja")   # the lazy load meets the file first
    st._salvar_ticket(ticket("NOVO"))

    (aside,) = store.parent.glob("tickets.json.corrupt-*")
    assert aside.read_bytes() == original
    # The load's own warning, then the error that says where the file was kept.
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao carregar tickets do arquivo: ")
    assert str(aside) in logged(caplog, logging.ERROR)[0]
    kept = json.loads(store.read_text())
    tickets = kept.get("tickets") or {k: v for b in kept["tenants"].values() for k, v in b.items()}
    # Tickets read before the failure are kept; the rest stay in the file moved aside.
    assert set(tickets) == {"NOVO"} | ({"A"} if "part-way" in name else set())


def test_a_damaged_file_met_by_the_first_save_is_moved_aside_too(store):
    write_peer_file(store, "{ quebrado")
    st._salvar_ticket(ticket("NOVO"))
    assert [p.read_text() for p in store.parent.glob("tickets.json.corrupt-*")] == ["{ quebrado"]
    assert list(json.loads(store.read_text())["tickets"]) == ["NOVO"]


def test_a_damaged_file_that_cannot_be_moved_aside_is_not_overwritten(store, monkeypatch, caplog):
    write_peer_file(store, "{ quebrado")

    def refuse(*args):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "rename", refuse)
    with pytest.raises(OSError, match="could not be read nor moved aside"):
        st._salvar_ticket(ticket("NOVO"))
    assert store.read_text() == "{ quebrado" and "NOVO" in st._tickets_storage


# -- no ticket is lost -------------------------------------------------------------------------------


def test_the_first_save_in_a_process_keeps_the_files_tickets(store):
    peer = {"tickets": {"OLD-1": as_dict(ticket("OLD-1")), "OLD-2": as_dict(ticket("OLD-2"))}}
    write_peer_file(store, peer)
    new = ticket("NEW")
    st._salvar_ticket(new)
    assert store.read_text() == dumps({"tickets": {**peer["tickets"], "NEW": as_dict(new)}})


def test_a_changed_path_takes_in_the_new_files_tickets_before_writing(store, tmp_path):
    st._salvar_ticket(ticket("MEM"), tenant_id="loja")
    other = tmp_path / "sub" / "other.json"
    other.parent.mkdir()
    write_peer_file(other, {"version": 2, "tenants": {"loja": {"MEM": as_dict(ticket("MEM", descricao="velha")),
                                                               "FILE": as_dict(ticket("FILE"))}}})
    st.configure_feedback_storage(storage_path=other)
    st._salvar_ticket(ticket("NEW"), tenant_id="loja")
    tickets = json.loads(other.read_text())["tenants"]["loja"]
    assert list(tickets) == ["MEM", "FILE", "NEW"] and tickets["MEM"]["descricao"] == "Como troco minha senha?"


def test_saves_are_atomic_and_owner_only(store, tmp_path):
    nested = tmp_path / "a" / "b" / "t.json"
    st.configure_feedback_storage(storage_path=str(nested))
    st._salvar_ticket(ticket())
    assert stat.S_IMODE(nested.stat().st_mode) == 0o600
    nested.chmod(0o640)
    inode = nested.stat().st_ino
    st._salvar_ticket(ticket("B"))
    assert stat.S_IMODE(nested.stat().st_mode) == 0o640 and nested.stat().st_ino != inode
    nested.chmod(0o600)
    st._salvar_ticket(ticket("C"))
    assert stat.S_IMODE(nested.stat().st_mode) == 0o600
    assert sorted(p.name for p in nested.parent.iterdir()) == [".t.json.lock", "t.json"]


def test_a_failed_write_raises_and_the_ticket_reaches_the_next_save(store, tmp_path, caplog):
    blocker = tmp_path / "blocked"
    blocker.write_text("um arquivo onde deveria haver uma pasta")
    st.configure_feedback_storage(storage_path=blocker / "t.json")
    first = ticket("FIRST")
    with pytest.raises(OSError):
        st._salvar_ticket(first)
    assert st._buscar_ticket("FIRST") is first
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao salvar tickets no arquivo: ")
    blocker.unlink()
    st._salvar_ticket(ticket("SECOND"))
    assert list(json.loads((blocker / "t.json").read_text())["tickets"]) == ["FIRST", "SECOND"]


CHILD = textwrap.dedent("""
    import sys
    from datetime import datetime
    from zorvane.agents.feedback import storage as st
    st.configure_feedback_storage(storage_path=sys.argv[1])
    start = int(sys.argv[2])
    for i in range(start, start + 100000):
        t = st.Ticket(f"K-{i}", "duvida", "x" * 200, "a@b.co", historico=[{"data": "d", "acao": "a" * 50,
                                                                           "detalhes": ""}])
        st._salvar_ticket(t, tenant_id=("loja-%d" % (i % 3)) if i % 2 else None)
        print(i, flush=True)
""")


def test_a_child_killed_while_saving_loses_no_saved_ticket(tmp_path):
    path = tmp_path / "tickets.json"
    env = {**os.environ, "PYTHONPATH": python_path()}
    rng = random.Random(12)
    confirmed: set = set()
    next_id = 0
    for _ in range(6):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(next_id)], env=env,
                                 stdout=subprocess.PIPE, text=True)
        wanted = rng.randint(3, 25)
        seen = 0
        for line in child.stdout:
            confirmed.add(f"K-{int(line)}")
            next_id = int(line) + 1
            seen += 1
            if seen >= wanted:
                break
        time.sleep(rng.random() * 0.003)  # somewhere inside the next save
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        child.stdout.close()
        doc = json.loads(path.read_text(encoding="utf-8"))
        stored = set()
        for bucket in (doc["tenants"].values() if "tenants" in doc else [doc["tickets"]]):
            stored |= set(bucket)
        assert confirmed <= stored
        next_id = max(next_id, max(int(k[2:]) for k in stored) + 1)
    assert len(confirmed) >= 6 * 3


# -- saves under threads and across processes -------------------------------------------------


def test_a_history_changed_by_another_thread_during_saves_is_written_as_one_of_its_states(store):
    entries = [{"acao": "x%d" % i, "detalhes": "y" * 900} for i in range(600)]  # past a 256 KB flush
    hist: list = []
    st._tickets_storage["A"] = ticket("A", historico=hist)
    stop = threading.Event()

    def edit():
        while not stop.is_set():
            hist.clear()
            hist.extend(dict(e) for e in entries)

    editor = threading.Thread(target=edit)
    editor.start()
    raised = 0
    try:
        for _ in range(300):
            try:
                st._save_tickets_to_file()
            except RuntimeError:
                raised += 1
                continue
            written = json.loads(store.read_text(encoding="utf-8"))["tickets"]["A"]["historico"]
            assert written == entries[:len(written)]
    finally:
        stop.set()
        editor.join()
    assert raised < 300


SAVER = textwrap.dedent("""
    import sys
    from zorvane.agents.feedback import storage as st
    st.configure_feedback_storage(storage_path=sys.argv[1])
    sys.stdin.readline()
    for i in range(300):
        st._salvar_ticket(st.Ticket("%s-%d" % (sys.argv[2], i), "duvida", "d" * 300, "a@b.co"))
""")


def test_two_processes_saving_into_one_file_keep_every_ticket(tmp_path):
    path = tmp_path / "tickets.json"
    env = {**os.environ, "PYTHONPATH": python_path()}
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, str(path), name], env=env, stdin=subprocess.PIPE,
                               text=True) for name in ("P", "Q")]
    for saver in savers:
        saver.stdin.write("go\n")
        saver.stdin.close()
    assert [saver.wait(timeout=300) for saver in savers] == [0, 0]
    tickets = json.loads(path.read_text(encoding="utf-8"))["tickets"]
    assert sorted(tickets) == sorted("%s-%d" % (n, i) for n in "PQ" for i in range(300))
    assert sorted(p.name for p in tmp_path.iterdir()) == [".tickets.json.lock", "tickets.json"]


LOCK_HOLDER = textwrap.dedent("""
    import json, os, sys, threading, time, warnings
    from zorvane.agents.feedback import storage as st
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a thread running, on purpose
    st.configure_feedback_storage(storage_path=sys.argv[1])

    class Slow(st.Ticket):
        # Reading a field runs host code in the middle of a save, which holds the file's lock.
        hook = None
        def __getattribute__(self, name):
            hook = Slow.hook
            if name == "resposta" and hook is not None:
                Slow.hook = None
                hook()
            return object.__getattribute__(self, name)

    if sys.argv[2] == "nested":
        Slow.hook = st._save_tickets_to_file  # a save within a save, on the same thread
        st._salvar_ticket(Slow("N", "duvida", "d", "e@x.io"))
    else:
        inside, go = threading.Event(), threading.Event()
        Slow.hook = lambda: (inside.set(), go.wait())
        saver = threading.Thread(target=st._salvar_ticket, args=(Slow("N", "duvida", "d", "e@x.io"),))
        saver.start()
        inside.wait()
        child = os.fork()  # while the other thread holds the lock
        if child == 0:
            time.sleep(30)
            os._exit(0)
        go.set()
        saver.join()
        st._salvar_ticket(st.Ticket("M", "duvida", "d", "e@x.io"))
        alive = os.waitpid(child, os.WNOHANG) == (0, 0)
        os.kill(child, 9)
        os.waitpid(child, 0)
        assert alive, "the save waited for the forked child"
    print(json.dumps(sorted(json.load(open(sys.argv[1]))["tickets"])))
""")


@pytest.mark.parametrize("case, saved", [("nested", ["N"]), ("fork", ["M", "N"])])
def test_a_save_never_waits_for_a_lock_its_own_thread_or_a_forked_child_holds(tmp_path, case, saved):
    path = tmp_path / "tickets.json"
    done = subprocess.run([sys.executable, "-c", LOCK_HOLDER, str(path), case], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": python_path()}, timeout=100)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == saved


@pytest.mark.parametrize("their_update, kept", [
    (T0 + timedelta(minutes=5), "deles"),  # changed later elsewhere: that change stays
    (T0, "nossa"),                         # a tie: memory's
    (T0 - timedelta(minutes=5), "nossa"),
])
def test_a_file_another_process_rewrote_is_taken_in_before_the_next_save(store, their_update, kept):
    ours = ticket("SHARED", descricao="nossa")
    st._salvar_ticket(ours)
    theirs = ticket("SHARED", descricao="deles", data_atualizacao=their_update)
    write_peer_file(store, {"tickets": {"SHARED": as_dict(theirs), "PEER": as_dict(ticket("PEER"))}})
    st._salvar_ticket(ticket("MINE"))
    tickets = json.loads(store.read_text())["tickets"]
    assert list(tickets) == ["SHARED", "PEER", "MINE"] and tickets["SHARED"]["descricao"] == kept
    assert st._buscar_ticket("SHARED").descricao == kept


def test_a_save_removes_the_temporaries_a_killed_save_left_and_nothing_else(store, tmp_path):
    folder = store.parent
    stale = [folder / (".tickets.json.%016x.tmp" % n) for n in (0, 2**64 - 1, 0xABCDEF0123456789)]
    for path in stale:
        path.write_text("{ meio arquivo")
    outside = tmp_path.parent / ("alvo-%s" % uuid.uuid4().hex)
    outside.write_text("fica")
    decoys = {
        ".tickets.json.%s.tmp" % ("A" * 16): "file",  # upper-case digits: not a name of ours
        ".tickets.json.%s.tmp" % ("0" * 15): "file",
        ".tickets.json.%s.tmp.bak" % ("0" * 16): "file",
        ".outro.json.%s.tmp" % ("0" * 16): "file",
        "tickets.json.%s.tmp" % ("0" * 16): "file",
        ".tickets.json.%s.tmp" % ("1" * 16): "folder",
        ".tickets.json.%s.tmp" % ("2" * 16): "link",
    }
    for name, kind in decoys.items():
        if kind == "file":
            (folder / name).write_text("alheio")
        elif kind == "folder":
            (folder / name).mkdir()
        else:
            (folder / name).symlink_to(outside)
    try:
        st._salvar_ticket(ticket())
        assert sorted(p.name for p in folder.iterdir()) == sorted([*decoys, ".tickets.json.lock", "tickets.json"])
        assert outside.read_text() == "fica" and list(json.loads(store.read_text())["tickets"]) == [ticket().protocolo]
    finally:
        outside.unlink()


# -- the ticket file: files that cannot be read, links, folders, odd paths ---------------------


def no_files_aside(folder: Path) -> bool:
    return not list(folder.glob("*.corrupt-*")) and not list(folder.glob(".*.tmp"))


def a_folder(path: Path) -> None:
    path.mkdir()
    (path / "notas.txt").write_text("do anfitrião")


def a_fifo(path: Path) -> None:
    os.mkfifo(path)


@pytest.mark.parametrize("make", [a_folder, a_fifo], ids=["folder", "fifo"])
def test_a_path_that_is_no_regular_file_is_left_alone_and_saves_refuse(store, caplog, make):
    make(store)
    assert st._buscar_ticket("A") is None
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao carregar tickets do arquivo: ")
    with pytest.raises(OSError, match="nothing is saved until it can be read"):
        st._salvar_ticket(ticket("NOVO"))
    assert no_files_aside(store.parent) and "NOVO" in st._tickets_storage
    if store.is_dir():
        assert [p.name for p in store.iterdir()] == ["notas.txt"]
    else:
        assert stat.S_ISFIFO(store.lstat().st_mode)


@pytest.mark.skipif(os.geteuid() == 0, reason="mode 000 does not refuse reads to root")
def test_a_file_refused_to_this_process_is_left_alone_until_it_can_be_read(store):
    write_peer_file(store, {"tickets": {"OLD": as_dict(ticket("OLD"))}})
    store.chmod(0)
    try:
        assert st._buscar_ticket("OLD") is None
        with pytest.raises(PermissionError):
            st._salvar_ticket(ticket("NOVO"))
    finally:
        store.chmod(0o600)
    st._salvar_ticket(ticket("OUTRO"))
    assert list(json.loads(store.read_text())["tickets"]) == ["OLD", "NOVO", "OUTRO"]
    assert no_files_aside(store.parent)


NO_DESCRIPTORS = textwrap.dedent("""
    import json, os, resource, sys
    from zorvane.agents.feedback import storage as st
    st.configure_feedback_storage(storage_path=sys.argv[1])
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    out = {"found": st._buscar_ticket("OLD") is not None}
    try:
        st._salvar_ticket(st.Ticket("NEW-1", "duvida", "d", "e@x.io"))
    except OSError as e:
        out["refused"] = e.errno
    for fd in held:
        os.close(fd)
    st._salvar_ticket(st.Ticket("NEW-2", "duvida", "d", "e@x.io"))
    print(json.dumps(out))
""")


def test_a_good_file_read_without_free_descriptors_keeps_its_tickets(store):
    write_peer_file(store, {"tickets": {"OLD": as_dict(ticket("OLD"))}})
    done = subprocess.run([sys.executable, "-c", NO_DESCRIPTORS, str(store)], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": python_path()}, timeout=60, check=True)
    assert json.loads(done.stdout) == {"found": False, "refused": 24}  # EMFILE
    assert "Erro ao carregar tickets do arquivo: [Errno 24]" in done.stderr
    assert list(json.loads(store.read_text())["tickets"]) == ["OLD", "NEW-1", "NEW-2"]
    assert no_files_aside(store.parent)


def test_a_save_through_a_symbolic_link_writes_the_file_it_points_to(store, tmp_path):
    real = tmp_path / "real" / "tickets.json"
    real.parent.mkdir()
    write_peer_file(real, {"tickets": {"OLD": as_dict(ticket("OLD"))}})
    real.chmod(0o640)
    store.symlink_to(os.path.relpath(real, store.parent))
    st._salvar_ticket(ticket("NOVO"))
    assert store.is_symlink() and store.resolve() == real
    assert list(json.loads(real.read_text())["tickets"]) == ["OLD", "NOVO"]
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.rglob("*")) == [".tickets.json.lock", "real", "tickets.json", "tickets.json"]


def test_damaged_content_behind_a_link_is_moved_aside_where_it_lies(store, tmp_path):
    real = tmp_path / "real" / "tickets.json"
    real.parent.mkdir()
    write_peer_file(real, "{ quebrado")
    store.symlink_to(real)
    st._salvar_ticket(ticket("NOVO"))
    assert [p.read_text() for p in real.parent.glob("tickets.json.corrupt-*")] == ["{ quebrado"]
    assert store.is_symlink() and list(json.loads(real.read_text())["tickets"]) == ["NOVO"]


IN_PLACE = textwrap.dedent("""
    import ctypes, json, logging, os, sys
    from zorvane.agents.feedback import storage as st
    if os.geteuid() == 0:
        # Root writes into any folder: give up the capability that lets it (CAP_DAC_OVERRIDE).
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        libc = ctypes.CDLL(None, use_errno=True)
        header, data = Header(0x20080522, 0), (Data * 2)()
        if libc.capget(ctypes.byref(header), data) != 0:
            sys.exit(77)
        data[0].effective &= ~(1 << 1)
        if libc.capset(ctypes.byref(header), data) != 0:
            sys.exit(77)
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.levelname, record.getMessage()])
    logging.getLogger(st.__name__).addHandler(Keep())
    st.configure_feedback_storage(storage_path=sys.argv[1])
    out = {"records": records}
    try:
        st._salvar_ticket(st.Ticket("NOVO", "duvida", "d", "e@x.io"))
    except OSError as e:
        out["error"] = [e.errno, e.filename]
    print(json.dumps(out))
""")


@pytest.fixture
def closed_folder():
    """A folder that takes no new file (mode 555), and a save into it from a child process."""
    outer = Path(tempfile.mkdtemp(prefix="tickets-closed-"))
    outer.chmod(0o755)
    folder = outer / "closed"
    folder.mkdir()

    def save(path: Path) -> dict:
        folder.chmod(0o555)
        try:
            done = subprocess.run([sys.executable, "-c", IN_PLACE, str(path)], capture_output=True, text=True,
                                  env={**os.environ, "PYTHONPATH": python_path()}, timeout=60)
        finally:
            folder.chmod(0o755)
        if done.returncode == 77:
            pytest.skip("this root process cannot give up its capability to write into any folder")
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    yield folder, save
    shutil.rmtree(outer)


def test_a_folder_that_takes_no_temporary_gets_the_file_rewritten_in_place(closed_folder):
    folder, save = closed_folder
    path = folder / "tickets.json"
    write_peer_file(path, {"tickets": {"OLD": as_dict(ticket("OLD", descricao="x" * 5000))}})
    path.chmod(0o666)
    inode = path.stat().st_ino
    out = save(path)
    assert "error" not in out
    warnings = [m for level, m in out["records"] if level == "WARNING"]
    assert len(warnings) == 1 and "sem troca atômica" in warnings[0] and str(path) in warnings[0]
    doc = json.loads(path.read_text())
    assert list(doc["tickets"]) == ["OLD", "NOVO"] and path.stat().st_ino == inode
    assert path.read_text() == dumps(doc) and [p.name for p in folder.iterdir()] == ["tickets.json"]


def test_a_refused_save_names_the_ticket_file_not_a_temporary(closed_folder):
    folder, save = closed_folder
    path = folder / "tickets.json"
    out = save(path)
    assert out["error"] == [13, str(path)] and list(folder.iterdir()) == []


@pytest.mark.parametrize("name", ["ticketsXXXXXX\x00.json", "novo\x00/t.json", "novo/t\x00.json"])
def test_a_storage_path_holding_nul_is_refused_before_anything_is_written(store, tmp_path, caplog, name):
    st.configure_feedback_storage(storage_path=str(tmp_path) + "/" + name)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        st._salvar_ticket(ticket("NOVO"))
    assert list(tmp_path.iterdir()) == []
    assert logged(caplog, logging.WARNING) == ["Erro ao salvar tickets no arquivo: embedded null byte"]
    assert st._buscar_ticket("NOVO") is not None


@pytest.mark.parametrize("first", ["lookup", "save"])
def test_a_tenant_key_of_empty_text_keeps_its_bucket_whoever_reads_the_file_first(store, first):
    write_peer_file(store, {"version": 2, "tenants": {"": {"A": as_dict(ticket("A"))},
                                                      "loja": {"B": as_dict(ticket("B"))}}})
    if first == "lookup":
        assert st._buscar_ticket("B", tenant_id="loja") is not None
    st._salvar_ticket(ticket("C"), tenant_id="loja")
    # "" names a tenant in the file; as a tenant id it routes to the default bucket.
    assert sorted(st._tenants_tickets) == ["", "loja"] and list(st._tenants_tickets[""]) == ["A"]
    assert st._tickets_storage == {} and st._buscar_ticket("A") is None and st._buscar_ticket("A", tenant_id="") is None
    assert json.loads(store.read_text()) == {"version": 2, "tenants": {
        "": {"A": as_dict(ticket("A"))}, "loja": {"B": as_dict(ticket("B")), "C": as_dict(ticket("C"))}}}


class Mutating:
    """A ticket whose history, when read, changes the bucket it is saved in."""

    def __init__(self, change, **fields):
        self.__dict__.update(as_dict(ticket("M", **fields)), data_criacao=T0, data_atualizacao=T0)
        del self.__dict__["historico"]
        self.change = change

    @property
    def historico(self):
        self.change()
        return []


def replace_a_ticket():
    st._tickets_storage.pop("A")
    st._tickets_storage["ZZ"] = ticket("ZZ")


@pytest.mark.parametrize("change, error", [
    (lambda: st._tickets_storage.__setitem__("ZZ", ticket("ZZ")), "dictionary changed size during iteration"),
    (lambda: st._tickets_storage.pop("A"), "dictionary changed size during iteration"),
    (lambda: st._tickets_storage.clear(), "dictionary changed size during iteration"),
    (replace_a_ticket, "dictionary keys changed during iteration"),
], ids=["added", "removed", "cleared", "replaced"])
def test_a_ticket_that_changes_its_bucket_while_saved_fails_the_save_and_writes_nothing(store, change, error):
    st._salvar_ticket(ticket("A"))
    before = store.read_bytes()
    with pytest.raises(RuntimeError, match=f"^{error}$"):
        st._salvar_ticket(Mutating(change))
    assert store.read_bytes() == before

    # What the interpreter's own walk of the same bucket raises.
    st._tickets_storage.clear()
    st._tickets_storage.update({"A": ticket("A"), "M": Mutating(change)})
    with pytest.raises(RuntimeError, match=f"^{error}$"):
        for key, t in st._tickets_storage.items():
            t.historico


# -- the ticket file: the native reader reads what the interpreter's reader reads ----------------


def nested_history(depth, ticket_key="A"):
    """A ticket file whose one ticket's history nests lists `depth` deep."""
    return '{"tickets": {"%s": %s}}' % (ticket_key, json.dumps(as_dict(ticket(ticket_key, historico=[]))).replace(
        '"historico": []', '"historico": ' + "[" * depth + "]" * depth))


class Called(st.Ticket):
    """A record class of the host's: the store must call it, so the interpreter's reader runs."""


READER_CASES = {
    "both layouts' members in another order": json.dumps({"tenants": {"x": {"a": {
        **{k: v for k, v in reversed(list(as_dict(ticket("a")).items()))}}}}, "version": 2, "tickets": []}),
    "escapes and text beyond ASCII": dumps({"tickets": {"Ç-1": as_dict(ticket(
        "ç-1", descricao="a\"\\/\b\f\n\r\t\u0001 ção 😀 \u2028", nome_usuario="\u00e9"))}}).replace(
        "ção", "\\u00e7\\u00e3o").replace("😀", "\\ud83d\\ude00"),
    "a lone surrogate": '{"tickets": {"A": %s}}' % json.dumps({**as_dict(ticket("A")), "descricao": "\ud800x"}),
    "numbers and constants": dumps({"tickets": {"A": as_dict(ticket("A", historico=[
        {"n": [0, -0, 1, -12, 10 ** 30, -(10 ** 19)], "f": [1.5, -0.0, 1e300, 2.5e-3, 1E+2, 1e400]},
        {"c": [float("nan"), float("inf"), float("-inf"), True, False, None, {}, [], ""]}]))}}),
    "dates with zones and fractions": dumps({"tickets": {"A": {**as_dict(ticket("A")),
                                                               "data_criacao": "2025-03-05 14:07:09.123+05:30",
                                                               "data_atualizacao": "2025-03-05"}}}),
    "keys met twice": '{"tickets": {"A": %s, "B": %s, "A": %s}}' % (
        json.dumps(as_dict(ticket("A"))), json.dumps(as_dict(ticket("B"))),
        json.dumps(as_dict(ticket("A", descricao="segunda")))),
    "keys that upper-case alike": '{"tickets": {"a": %s, "A": %s}}' % (
        json.dumps(as_dict(ticket("a"))), json.dumps(as_dict(ticket("A", descricao="maiúscula")))),
    "a tenant met twice": '{"tenants": {"x": {"A": %s}, "x": {"B": %s}}}' % (
        json.dumps(as_dict(ticket("A"))), json.dumps(as_dict(ticket("B")))),
    "a member twice in a ticket": json.dumps(as_dict(ticket("A")))[:-1].join(['{"tickets": {"A": ', ', "tipo": "x"}}}']),
    "members left to their defaults": json.dumps({"tickets": {"A": {k: v for k, v in as_dict(ticket("A")).items()
                                                                    if k in ("protocolo", "tipo", "descricao",
                                                                             "email_usuario", "data_criacao",
                                                                             "data_atualizacao")}}}),
    "a member the record lacks": json.dumps({"tickets": {"A": as_dict(ticket("A")),
                                                         "B": {**as_dict(ticket("B")), "prazo": 1}}}),
    "a date refused part-way": DAMAGED["bad date part-way"],
    "cut short": DAMAGED["cut short"],
    "trailing data": dumps({"tickets": {}}) + " x",
    "a raw control character": '{"tickets": {"A": %s}}' % json.dumps(as_dict(ticket("A"))).replace("senha", "se\tnha"),
    "bytes that are no UTF-8": b'{"tickets": {"A\xff": {}}}',
    "bytes that are no UTF-8 in a member the file ignores": b'{"tickets": {}, "nota": {"x": ["\xed\xa0\x80"]}}',
    "CRLF lines": dumps({"tickets": {"A": as_dict(ticket("A"))}}).replace("\n", "\r\n"),
    "deep history": json.dumps({"tickets": {"A": as_dict(ticket("A", historico=[[[[[[[[]]]]]]]] * 3))}}),
    "a history nested 500 deep": nested_history(500),
    "a history nested deeper than json.loads reads": nested_history(100_000),
    "integers as long as int() takes, and one longer": '{"tickets": {"A": %s, "B": %s}}' % (
        json.dumps(as_dict(ticket("A", historico=[int("9" * 4300), -int("1" * 4300)]))),
        json.dumps(as_dict(ticket("B", historico=[0]))).replace('"historico": [0]', '"historico": [1%s]' % ("0" * 4300))),
}


def load_state(store, caplog, monkeypatch, content, called, limits=contextlib.nullcontext):
    st._tickets_storage, st._loaded_path = {}, None
    st._tenants_tickets.clear()
    for p in store.parent.glob("*.corrupt-*"):
        p.unlink()
    if isinstance(content, bytes):
        store.write_bytes(content)
    else:
        store.write_text(content, encoding="utf-8")
    caplog.clear()
    with monkeypatch.context() as m:
        if called:
            m.setattr(st, "Ticket", Called)
        with limits():
            st._load_tickets_from_file()
    made = Called if called else st.Ticket
    buckets = {name: [(k, type(t) is made, vars(t)) for k, t in b.items()]
               for name, b in [("_default", st._tickets_storage), *st._tenants_tickets.items()]}
    return buckets, [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("name", list(READER_CASES))
def test_the_native_reader_gives_what_the_interpreters_reader_gives(store, caplog, monkeypatch, name):
    native = load_state(store, caplog, monkeypatch, READER_CASES[name], called=False)
    interpreted = load_state(store, caplog, monkeypatch, READER_CASES[name], called=True)
    assert repr(native) == repr(interpreted)  # NaN is equal to nothing, its repr is


def long_integers(*digits):
    return '{"tickets": {"A": %s}}' % json.dumps(as_dict(ticket("A", historico=[0]))).replace(
        '"historico": [0]', '"historico": [%s]' % ", ".join("7" * n for n in digits))


# Limits the interpreter is given at run time, and a file at them: json.loads
# decides (3.11 counts nesting against the recursion limit, from 3.12 the C
# stack has a limit of its own).
RUN_TIME_LIMITS = {
    "a recursion limit just above the caller": (lambda: recursion_headroom(80), nested_history(90), "recursion"),
    "int max str digits lowered": (lambda: int_digits(700), long_integers(650, 700), None),
    "int max str digits lowered, one integer past it": (lambda: int_digits(700), long_integers(650, 701), "digits"),
    "int max str digits off": (lambda: int_digits(0), long_integers(5000), None),
}


@pytest.mark.parametrize("name", list(RUN_TIME_LIMITS))
def test_the_native_reader_meets_the_limits_json_loads_meets(store, caplog, monkeypatch, name):
    limits, content, refused = RUN_TIME_LIMITS[name]
    native = load_state(store, caplog, monkeypatch, content, called=False, limits=limits)
    interpreted = load_state(store, caplog, monkeypatch, content, called=True, limits=limits)
    with int_digits(0):  # to show integers of any length
        assert repr(native) == repr(interpreted)
    if refused == "digits" or (refused == "recursion" and sys.version_info < (3, 12)):
        assert native[0] == {"_default": []} and any("Erro ao carregar tickets" in m for _, m in native[1])
    else:
        assert [k for k, _, _ in native[0]["_default"]] == ["A"]


@pytest.mark.parametrize("enabled", [True, False])
def test_a_load_leaves_the_collector_as_it_found_it(store, enabled):
    write_peer_file(store, {"tickets": {f"T{i}": as_dict(ticket(f"T{i}")) for i in range(2000)}})
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        st._load_tickets_from_file()
        assert gc.isenabled() is enabled and len(st._tickets_storage) == 2000
    finally:
        (gc.enable if was else gc.disable)()
