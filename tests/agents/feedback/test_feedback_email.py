"""The desk's mail: settings read at load, address validation, sending over STARTTLS, HTML templates.

Mail goes to a real SMTP server on 127.0.0.1 (aiosmtpd) that requires STARTTLS
and a login, with a certificate from a CA made for the test; the received
messages are parsed back to check their MIME structure.
"""

from __future__ import annotations

import logging
import os
import subprocess
import sys
from datetime import datetime

import pytest

from support.fresh import python_path
from support.feedback_desk import cert_authority, free_port, smtp, smtp_factory, store  # noqa: F401
from zorvane.agents.feedback import email as mail
from zorvane.agents.feedback import storage as st

LOGGER = "zorvane.agents.feedback.email"
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def logged(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# -- settings read when the module loads ------------------------------------------------

LOAD_SCRIPT = """
import json, logging
logging.basicConfig(level=logging.WARNING, format="%(levelname)s|%(message)s")
from zorvane.agents.feedback import email as m
print(json.dumps([m.SMTP_HOST, m.SMTP_PORT, m.SMTP_USER, m.SMTP_CONFIGURED, m.FEEDBACK_EMAIL_DESTINO,
                  m._email_config is __import__("zorvane.agents.feedback.storage").agents.feedback.storage._email_config]))
"""
NOT_CONFIGURED = ("SMTP not configured (SMTP_USER/SMTP_PASSWORD missing). Feedback emails will be disabled. "
                  "Set env vars to enable.")
NO_DESTINATION = "FEEDBACK_EMAIL_DESTINO not set. Feedback emails will have no default destination."


def load_in_child(env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("SMTP_", "FEEDBACK_"))}
    clean.update(env, PYTHONPATH=python_path())
    return subprocess.run([sys.executable, "-c", LOAD_SCRIPT], env=clean, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("env, port, configured, warnings", [
    ({"SMTP_USER": "u"}, 587, False, [NOT_CONFIGURED]),
    ({"SMTP_USER": "u", "SMTP_PASSWORD": "p"}, 587, True, [NO_DESTINATION]),
    ({"SMTP_USER": "u", "SMTP_PASSWORD": "p", "FEEDBACK_EMAIL_DESTINO": "time@x.io", "SMTP_PORT": " +2525 "},
     2525, True, []),
    ({"SMTP_HOST": "", "SMTP_PASSWORD": "p"}, 587, False, [NOT_CONFIGURED]),
])
def test_settings_are_read_once_at_load_with_their_warnings(env, port, configured, warnings):
    done = load_in_child(env)
    assert done.returncode == 0, done.stderr
    host, got_port, user, got_configured, destination, same_mapping = __import__("json").loads(done.stdout)
    assert (got_port, got_configured, user, destination) == (port, configured, env.get("SMTP_USER", ""),
                                                             env.get("FEEDBACK_EMAIL_DESTINO", ""))
    assert host == env["SMTP_HOST"] if "SMTP_HOST" in env else host  # a set variable is used even when empty
    assert same_mapping
    assert [line.split("|", 1)[1] for line in done.stderr.splitlines() if line.startswith("WARNING|")] == warnings


def test_a_port_that_is_no_integer_makes_loading_fail():
    done = load_in_child({"SMTP_PORT": ""})
    assert done.returncode != 0 and "ValueError" in done.stderr


# -- address validation ---------------------------------------------------------------------


@pytest.mark.parametrize("address, valid", [
    ("a@b.co", True),
    ("nome.sobrenome+tag%x_y-z@sub.dominio.com.br", True),
    (".a..b@x..y.io", True),
    ("A@B.CO", True),
    ("a@b.c", False),
    ("a@b.c0", False),
    ("ab.co", False),
    ("a@@b.co", False),
    ("a@b@c.co", False),
    ("a@bco", False),
    ("a b@c.co", False),
    ("joão@x.com", False),
    ("", False),
    ("a@b.co\n", False),
    ("a@b.co x", False),
])
def test_validar_email(address, valid):
    assert mail._validar_email(address) is valid


# -- sending ----------------------------------------------------------------------------------


def test_a_mail_with_a_text_part_arrives_as_multipart_alternative(smtp, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    assert mail._enviar_email("Cliente <cliente@x.io>, time@loja.example", "Confirmação do ticket ✅",
                              "<p>Olá &amp; bem-vindo</p>", "Olá e bem-vindo") is True

    (got,) = smtp.received
    SMTP_FROM, SMTP_USER = mail.SMTP_FROM, mail.SMTP_USER  # as the fixture set them
    assert got.mail_from == SMTP_FROM and got.rcpt_tos == ["cliente@x.io", "time@loja.example"]
    msg = got.message
    assert msg["Subject"] == "Confirmação do ticket ✅" and b"=?utf-8?" in got.raw  # encoded on the wire
    assert (msg["From"], msg["To"]) == (SMTP_FROM, "Cliente <cliente@x.io>, time@loja.example")
    assert msg.get_content_type() == "multipart/alternative"
    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    assert [p.get_content_charset() for p in parts] == ["utf-8", "utf-8"]
    assert [p.get_content() for p in parts] == ["Olá e bem-vindo", "<p>Olá &amp; bem-vindo</p>"]
    assert smtp.handler.logins == [(SMTP_USER, True)] and smtp.handler.commands[-1] == "QUIT"
    assert logged(caplog, logging.INFO) == ["Email enviado para destinatário"]
    assert not any("cliente@x.io" in line for line in logged(caplog))


@pytest.mark.parametrize("text", [None, ""])
def test_without_a_text_part_only_the_html_part_is_sent(smtp, text):
    assert mail._enviar_email("c@x.io", "Assunto", "<b>só html</b>", text)
    msg = smtp.received[0].message
    assert msg.get_content_type() == "multipart/alternative"
    assert [(p.get_content_type(), p.get_content()) for p in msg.iter_parts()] == [("text/html", "<b>só html</b>")]


@pytest.mark.parametrize("recipient, subject", [
    ("c@x.io", "Assunto\r\nBcc: vitima@x.io"),
    ("c@x.io", "Assunto\nX-Injected: 1"),
    ("c@x.io\r\nBcc: vitima@x.io", "Assunto"),
    ("c@x.io\r", "Assunto"),
    # The interpreter's other line boundaries break a header line as well.
    ("c@x.io", "Assunto\x0bBcc: vitima@x.io"),
    ("c@x.io", "Assunto\x0cX-Injected: 1"),
    ("c@x.io\x1cBcc: vitima@x.io", "Assunto"),
    ("c@x.io", "Assunto\u2028X-Injected: 1"),
    ("c@x.io\x85", "Assunto"),
])
def test_a_line_break_in_a_header_value_is_refused_before_connecting(smtp, caplog, recipient, subject):
    assert mail._enviar_email(recipient, subject, "<p>x</p>") is False
    assert smtp.handler.commands == [] and smtp.received == []
    (warning,) = logged(caplog, logging.WARNING)
    assert warning.startswith("Erro ao enviar email: ")


def test_a_server_without_starttls_gets_no_login(smtp_factory, caplog):
    server = smtp_factory(names=None)
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert server.handler.logins == [] and server.received == []
    assert "STARTTLS" in logged(caplog, logging.WARNING)[0]


def test_a_certificate_for_another_name_is_refused(smtp_factory, caplog):
    server = smtp_factory(names=("mail.other.example",))
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert server.handler.logins == [] and server.received == []
    assert "certificate verify failed" in logged(caplog, logging.WARNING)[0]


def test_a_certificate_of_an_untrusted_ca_is_refused(smtp, monkeypatch, tmp_path, caplog):
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    monkeypatch.setenv("SSL_CERT_FILE", str(empty))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert smtp.handler.logins == [] and "certificate verify failed" in logged(caplog, logging.WARNING)[0]


def test_a_refused_login_ends_the_dialogue_with_quit(smtp, monkeypatch, caplog):
    monkeypatch.setattr(mail, "SMTP_PASSWORD", "errada")
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert smtp.handler.logins and not any(ok for _, ok in smtp.handler.logins)
    assert smtp.handler.commands[-1] == "QUIT" and smtp.received == []
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao enviar email: (535")


@pytest.mark.parametrize("host", ["", "127.0.0.1"])
def test_unreachable_servers_give_false(smtp, monkeypatch, caplog, host):
    monkeypatch.setattr(mail, "SMTP_HOST", host)
    monkeypatch.setattr(mail, "SMTP_PORT", free_port())  # nothing listens there
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert logged(caplog, logging.WARNING)[0].startswith("Erro ao enviar email: ")


def test_unconfigured_smtp_sends_nothing(smtp, monkeypatch, caplog):
    monkeypatch.setattr(mail, "SMTP_CONFIGURED", False)
    assert mail._enviar_email("c@x.io", "Assunto", "<p>x</p>") is False
    assert smtp.handler.commands == []
    assert logged(caplog) == ["SMTP not configured — email not sent"]


class Settings(dict):
    pass


@pytest.mark.parametrize("call, param, expected, got", [
    (lambda: mail._enviar_email(st.TicketType.OUTRO, "a", "b"), "destinatario", "str", "TicketType"),
    (lambda: mail._enviar_email("c@x.io", None, "b"), "assunto", "str", "NoneType"),
    (lambda: mail._enviar_email("c@x.io", "a", b"<p>"), "corpo_html", "str", "bytes"),
    (lambda: mail._enviar_email("c@x.io", "a", "b", 3), "corpo_texto", "str", "int"),
    (lambda: mail._validar_email(None), "email", "str", "NoneType"),
    (lambda: mail._gerar_email_confirmacao(None, Settings()), "email_config", "dict", "Settings"),
    (lambda: mail._gerar_email_equipe(None, []), "email_config", "dict", "list"),
])
def test_arguments_of_another_type_are_refused_first(smtp, call, param, expected, got):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == TYPE_ERROR.format(param, expected, got)
    assert smtp.handler.commands == []


# -- templates ----------------------------------------------------------------------------------


def ticket(**fields):
    base = dict(protocolo="SAC-20250305-AB12CD", tipo="reclamacao", descricao="Produto chegou quebrado",
                email_usuario="ana@x.io", nome_usuario="Ana", telefone_usuario="11 99999-0000",
                prioridade="alta", data_criacao=datetime(2025, 3, 5, 14, 7, 59))
    base.update(fields)
    return st.Ticket(**base)


def test_confirmation_shows_the_ticket_in_the_tenants_branding():
    html = mail._gerar_email_confirmacao(ticket(), {"brand_color": "#660099", "brand_name": "Loja",
                                                    "sla_message": "Em até 2 dias."})
    assert html.startswith("\n<!DOCTYPE html>") and html.endswith("</html>\n")
    assert html.count("#660099") == 3
    for text in ['<h1 style="margin: 0; font-size: 24px;">Loja</h1>', "Olá <strong>Ana</strong>,",
                 ">SAC-20250305-AB12CD</td>", ">Reclamação</td>", ">🟠 Alta</td>", ">05/03/2025 às 14:07</td>",
                 ">Produto chegou quebrado</p>", ">Em até 2 dias.</p>",
                 "💡 Guarde o protocolo <strong>SAC-20250305-AB12CD</strong> para acompanhamento."]:
        assert text in html


def test_notification_shows_the_contact_data_and_a_priority_badge():
    html = mail._gerar_email_equipe(ticket(prioridade="Urgente"), {"brand_color": "#123", "brand_name": "Loja"})
    assert html.count("#123") == 1 and "🎫 Novo Ticket - Loja" in html
    assert "📢 Reclamação <span" in html and "background-color: #dc3545;" in html and ">URGENTE</span>" in html
    assert '<a href="mailto:ana@x.io">ana@x.io</a>' in html and ">11 99999-0000</td>" in html
    assert "Retornaremos" not in html and "Olá" not in html


@pytest.mark.parametrize("config, color, name, sla", [
    (None, "#4A90D9", "Atendimento", "Retornaremos em até 24h úteis."),
    ({}, "#4A90D9", "Atendimento", "Retornaremos em breve."),
    ({"brand_name": "Só Nome"}, "#4A90D9", "Só Nome", "Retornaremos em breve."),
    ({"brand_color": "red; background: url(x)"}, "#4A90D9", "Atendimento", "Retornaremos em breve."),
    ({"brand_color": "#abcd"}, "#4A90D9", "Atendimento", "Retornaremos em breve."),
    ({"brand_color": "#aBc"}, "#aBc", "Atendimento", "Retornaremos em breve."),
    ({"brand_name": "<b>A&B</b>", "sla_message": "\"já\""}, "#4A90D9", "&lt;b&gt;A&amp;B&lt;/b&gt;",
     "&quot;já&quot;"),
])
def test_settings_come_from_the_given_mapping_or_the_desks(store, config, color, name, sla):
    html = mail._gerar_email_confirmacao(ticket(), config)
    assert html.count(color) == 3 and f">{name}</h1>" in html and f">{sla}</p>" in html


def test_without_settings_the_desks_latest_configuration_applies(store):
    st.configure_feedback_storage(email_brand_color="#0a0B0c", email_brand_name="Loja Sul",
                                  email_sla_message="Amanhã.")
    html = mail._gerar_email_confirmacao(ticket())
    assert html.count("#0a0B0c") == 3 and ">Loja Sul</h1>" in html and ">Amanhã.</p>" in html
    assert mail._gerar_email_equipe(ticket()).count("#0a0B0c") == 1


@pytest.mark.parametrize("tipo, confirmation, notification", [
    ("RECLAMACAO", "Reclamação", "📢 Reclamação"),
    ("problema", "Problema", "⚠️ Problema"),
    ("entrega atrasada", "Entrega Atrasada", "Entrega Atrasada"),
    ("SUPORTE_TECNICO", "Suporte_Tecnico", "Suporte_Tecnico"),
    (st.TicketType.ELOGIO, "Elogio", "⭐ Elogio"),
])
def test_type_labels(tipo, confirmation, notification):
    assert f">{confirmation}</td>" in mail._gerar_email_confirmacao(ticket(tipo=tipo), {})
    assert f">{notification} <span" in mail._gerar_email_equipe(ticket(tipo=tipo), {})


@pytest.mark.parametrize("prioridade, label, color, badge", [
    ("Urgente", "🔴 Urgente", "#dc3545", "URGENTE"),
    ("baixa", "🟢 Baixa", "#28a745", "BAIXA"),
    ("critica", "Critica", "#6c757d", "CRITICA"),
    ("<x>", "&lt;X&gt;", "#6c757d", "&lt;X&gt;"),
])
def test_priority_labels_and_badges(prioridade, label, color, badge):
    assert f">{label}</td>" in mail._gerar_email_confirmacao(ticket(prioridade=prioridade), {})
    team = mail._gerar_email_equipe(ticket(prioridade=prioridade), {})
    assert f"background-color: {color}; color: white; padding: 3px 10px;" in team and f">{badge}</span>" in team


def test_missing_contact_data_and_markup_in_the_ticket():
    t = ticket(nome_usuario="", telefone_usuario="", email_usuario="",
               descricao='<script>alert("x")</script> & linha 1\nlinha 2', protocolo="<p>'")
    confirmation, team = mail._gerar_email_confirmacao(t, {}), mail._gerar_email_equipe(t, {})
    assert "Olá <strong>Cliente</strong>," in confirmation
    assert team.count(">Não informado</td>") == 2 and '<a href="mailto:"></a>' in team
    escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; linha 1\nlinha 2"
    for html in (confirmation, team):
        assert escaped in html and "<script>" not in html and "&lt;p&gt;&#x27;" in html
    assert "white-space: pre-wrap;\">" + escaped in team
    assert "line-height: 1.6;\">" + escaped in confirmation


def test_a_ticket_without_a_field_read_raises_attribute_error():
    class Partial:
        protocolo, tipo, prioridade, nome_usuario, descricao = "P", "duvida", "normal", "", "d"

    with pytest.raises(AttributeError):
        mail._gerar_email_confirmacao(Partial(), {})
