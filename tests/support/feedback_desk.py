"""Fixtures of the feedback desk's tests (imported by name into each test module).

- ``store``: the storage module's process-wide state, fresh for each test, with
  its ticket file in ``tmp_path``.
- ``smtp``: a real SMTP server on 127.0.0.1 (aiosmtpd) that requires STARTTLS
  and a login; its certificate comes from a CA made for the test session, which
  the interpreter's default SSL context trusts through ``SSL_CERT_FILE``
  (verification stays on). The mail module is pointed at it.
"""

from __future__ import annotations

import datetime as dt
import ipaddress
import socket
import ssl
from dataclasses import dataclass, field
from email import message_from_bytes, policy
from pathlib import Path
from typing import Any, Iterator, List, Optional, Tuple

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from zorvane.agents.feedback import email as mail
from zorvane.agents.feedback import storage as st

SMTP_USER = "desk@loja.example"
SMTP_PASSWORD = "s3nha-de-teste"
SMTP_FROM = "atendimento@loja.example"


@pytest.fixture
def store(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """Empty buckets, the default settings, and the ticket file at tmp_path/tickets.json."""
    path = tmp_path / "tickets.json"
    for name, value in [("_tickets_storage", {}), ("_tenants_tickets", {}), ("_storage_path", path),
                        ("_loaded_path", None), ("_loaded_file", None), ("_protocol_prefix", "TKT"),
                        ("_allowed_ticket_types", None)]:
        monkeypatch.setattr(st, name, value)
    saved = dict(st._email_config)
    yield path
    # The mail module holds this very mapping: it is only ever changed in place.
    st._email_config.clear()
    st._email_config.update(saved)


# -- certificates -------------------------------------------------------------------


def _name(common: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _pem(cert: x509.Certificate) -> bytes:
    return cert.public_bytes(serialization.Encoding.PEM)


@dataclass
class CertAuthority:
    folder: Path
    key: Any
    cert: x509.Certificate

    @property
    def bundle(self) -> Path:
        path = self.folder / "ca.pem"
        path.write_bytes(_pem(self.cert))
        return path

    def authority_key_identifier(self) -> x509.AuthorityKeyIdentifier:
        ski = self.cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
        return x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski)

    def server_context(self, *names: str) -> ssl.SSLContext:
        """A TLS server context whose certificate, signed by this CA, names *names* (DNS names or IPs)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = dt.datetime.now(dt.timezone.utc)
        alt: List[x509.GeneralName] = []
        for n in names:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                alt.append(x509.DNSName(n))
        cert = (
            x509.CertificateBuilder().subject_name(_name(names[0])).issuer_name(self.cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - dt.timedelta(minutes=5)).not_valid_after(now + dt.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=False, crl_sign=False,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(self.authority_key_identifier(), critical=False)
            .sign(self.key, hashes.SHA256())
        )
        stem = self.folder / f"server-{len(list(self.folder.glob('server-*.pem')))}"
        cert_path, key_path = stem.with_suffix(".pem"), stem.with_suffix(".key")
        cert_path.write_bytes(_pem(cert))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert_path, key_path)
        return context


@pytest.fixture(scope="session")
def cert_authority(tmp_path_factory: pytest.TempPathFactory) -> CertAuthority:
    key = ec.generate_private_key(ec.SECP256R1())
    now = dt.datetime.now(dt.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(_name("zorvane test CA")).issuer_name(_name("zorvane test CA"))
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(minutes=5)).not_valid_after(now + dt.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                     content_commitment=False, key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return CertAuthority(tmp_path_factory.mktemp("ca"), key, cert)


# -- the SMTP server ------------------------------------------------------------------


@dataclass
class Received:
    mail_from: str
    rcpt_tos: List[str]
    raw: bytes

    @property
    def message(self) -> Any:
        return message_from_bytes(self.raw, policy=policy.default)


@dataclass
class SMTPHandler:
    received: List[Received] = field(default_factory=list)
    commands: List[str] = field(default_factory=list)
    logins: List[Tuple[str, bool]] = field(default_factory=list)

    async def handle_EHLO(self, server: Any, session: Any, envelope: Any, hostname: str, responses: List[str]):
        self.commands.append("EHLO")
        session.host_name = hostname  # a handler's EHLO hook takes this over from the server
        return responses

    async def handle_QUIT(self, server: Any, session: Any, envelope: Any) -> str:
        self.commands.append("QUIT")
        return "221 Bye"

    async def handle_DATA(self, server: Any, session: Any, envelope: Any) -> str:
        self.received.append(Received(envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 Message accepted"

    def authenticate(self, server: Any, session: Any, envelope: Any, mechanism: str, auth_data: Any) -> AuthResult:
        ok = auth_data.login == SMTP_USER.encode() and auth_data.password == SMTP_PASSWORD.encode()
        self.logins.append((auth_data.login.decode(), ok))
        return AuthResult(success=ok, handled=False)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class SMTPServer:
    handler: SMTPHandler
    host: str
    port: int

    @property
    def received(self) -> List[Received]:
        return self.handler.received


def start_smtp(handler: SMTPHandler, context: Optional[ssl.SSLContext]) -> Tuple[Controller, int]:
    port = free_port()
    kwargs: dict = {"authenticator": handler.authenticate, "auth_require_tls": context is not None}
    if context is not None:
        kwargs.update(tls_context=context, require_starttls=True)
    controller = Controller(handler, hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    return controller, port


def point_mail_at(monkeypatch: pytest.MonkeyPatch, port: int, host: str = "127.0.0.1") -> None:
    for name, value in [("SMTP_HOST", host), ("SMTP_PORT", port), ("SMTP_USER", SMTP_USER),
                        ("SMTP_PASSWORD", SMTP_PASSWORD), ("SMTP_FROM", SMTP_FROM), ("SMTP_CONFIGURED", True),
                        ("SMTP_TIMEOUT", 5)]:
        monkeypatch.setattr(mail, name, value)


@pytest.fixture
def smtp_factory(cert_authority: CertAuthority, monkeypatch: pytest.MonkeyPatch) -> Iterator[Any]:
    """Starts SMTP servers: with STARTTLS and a certificate for *names*, or without TLS (names=None)."""
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_authority.bundle))
    controllers: List[Controller] = []

    def start(names: Optional[Tuple[str, ...]] = ("127.0.0.1",)) -> SMTPServer:
        handler = SMTPHandler()
        controller, port = start_smtp(handler, cert_authority.server_context(*names) if names else None)
        controllers.append(controller)
        point_mail_at(monkeypatch, port)
        return SMTPServer(handler, "127.0.0.1", port)

    yield start
    for controller in controllers:
        controller.stop()


@pytest.fixture
def smtp(smtp_factory: Any) -> SMTPServer:
    """A STARTTLS server whose certificate names 127.0.0.1, with the mail module pointed at it."""
    return smtp_factory()
