"""Real SMTP servers for the mail tests (aiosmtpd on 127.0.0.1, free ports).

Fixtures:

- ``smtp_server``: SMTP with STARTTLS offered and AUTH (LOGIN, PLAIN) accepting ``user`` /
  ``password``; AUTH needs TLS unless ``auth_require_tls`` is set False before connecting.
- ``smtps_server``: implicit TLS from the first byte (the port a TLS client wraps at once).

Both are one server per test session, reset for every test. Attributes: ``host``, ``port``,
``user``, ``password``, ``cafile`` (the self-signed certificate, made with ``openssl`` at test
time, valid for 127.0.0.1 and localhost), ``messages`` (one ``Received`` per accepted message:
``mail_from``, ``rcpt_tos``, ``data`` raw bytes, ``message`` an ``email.message.Message``,
``tls``, ``login``), ``events`` (what clients did, in order: ("connect",), ("EHLO", name),
("STARTTLS",), ("AUTH", login, accepted), ("MAIL", address), ("RCPT", address), ("DATA",),
("QUIT",)), and the knobs ``refuse_login`` (every AUTH answered 535) and ``drop_during_data``
(the connection is closed once the message has arrived, before any reply to it).

A client that verifies certificates (``ssl.create_default_context()``) trusts ``cafile`` when the
test points ``SSL_CERT_FILE`` at it: ``monkeypatch.setenv("SSL_CERT_FILE", smtps_server.cafile)``
(``trust_env`` on the server object does just that).
"""
import email
import os
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

import pytest

__all__ = ["smtp_server", "smtps_server", "_smtp_cert", "_smtp_session_server", "_smtps_session_server"]

TEST_USER = "mailer@corvane.test"
TEST_PASSWORD = "s3cret-Pa55word"


@dataclass
class Received:
    mail_from: str
    rcpt_tos: List[str]
    data: bytes
    message: email.message.Message
    tls: bool
    login: Optional[str]


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _make_cert(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


class _Server:
    """One aiosmtpd controller plus what it recorded; the test-facing object."""

    def __init__(self, cert, key, implicit_tls):
        self.host = "127.0.0.1"
        self.port = _free_port()
        self.user = TEST_USER
        self.password = TEST_PASSWORD
        self.cafile = cert
        self.implicit_tls = implicit_tls
        self.messages: List[Received] = []
        self.events: list = []
        self._lock = threading.Lock()
        self.reset()
        self._key = key
        self._controller = self._make_controller()
        self._controller.start()
        # The controller's own start-up probe counts as a connection: forget it.
        self._settle()
        self.reset()

    # -- knobs and state ------------------------------------------------------------------
    def reset(self):
        with self._lock:
            self.messages.clear()
            self.events.clear()
        self.refuse_login = False
        self.drop_during_data = False
        self.auth_require_tls = True

    def trust_env(self, monkeypatch):
        """Make verifying TLS clients of this process trust the server's certificate."""
        monkeypatch.setenv("SSL_CERT_FILE", self.cafile)

    def names(self):
        """The event names only, in order."""
        return [e[0] for e in self.events]

    def wait_for(self, name, count=1, timeout=5.0):
        """Wait (bounded) until ``name`` was recorded ``count`` times; return whether it was."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.names().count(name) >= count:
                return True
            time.sleep(0.01)
        return False

    def _settle(self):
        self.wait_for("connect", 1, timeout=2.0)
        time.sleep(0.05)

    def _record(self, *event):
        with self._lock:
            self.events.append(event)

    # -- aiosmtpd plumbing ----------------------------------------------------------------
    def _make_controller(self):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

        owner = self

        def authenticator(server, session, envelope, mechanism, auth_data):
            login = password = None
            if isinstance(auth_data, LoginPassword):
                login = auth_data.login.decode("utf-8", "replace")
                password = auth_data.password.decode("utf-8", "replace")
            ok = (not owner.refuse_login and login == owner.user and password == owner.password)
            owner._record("AUTH", login, ok)
            return AuthResult(success=ok, handled=False, auth_data=login if ok else None)

        class Handler:
            async def handle_EHLO(self, server, session, envelope, hostname, responses):
                owner._record("EHLO", hostname)
                session.host_name = hostname
                return responses

            async def handle_MAIL(self, server, session, envelope, address, options):
                owner._record("MAIL", address)
                envelope.mail_from = address
                envelope.mail_options.extend(options)
                return "250 OK"

            async def handle_RCPT(self, server, session, envelope, address, options):
                owner._record("RCPT", address)
                envelope.rcpt_tos.append(address)
                envelope.rcpt_options.extend(options)
                return "250 OK"

            async def handle_DATA(self, server, session, envelope):
                owner._record("DATA")
                if owner.drop_during_data:
                    server.transport.close()
                    return "421 closing"
                data = bytes(envelope.original_content)
                login = session.auth_data if session.authenticated else None
                with owner._lock:
                    owner.messages.append(Received(
                        mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos),
                        data=data, message=email.message_from_bytes(data),
                        tls=owner.implicit_tls or session.ssl is not None, login=login))
                return "250 Message accepted for delivery"

            async def handle_QUIT(self, server, session, envelope):
                owner._record("QUIT")
                return "221 Bye"

        class RecordingSMTP(SMTP):
            def connection_made(self, transport):
                if self._original_transport is None:  # not the STARTTLS re-entry
                    owner._record("connect")
                super().connection_made(transport)

            async def smtp_STARTTLS(self, arg):
                owner._record("STARTTLS")
                await super().smtp_STARTTLS(arg)

        class RecordingController(Controller):
            def factory(self):
                kwargs = dict(self.SMTP_kwargs)
                kwargs["auth_require_tls"] = owner.auth_require_tls and not owner.implicit_tls
                return RecordingSMTP(self.handler, **kwargs)

        server_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        server_ctx.load_cert_chain(self.cafile, self._key)
        kwargs = dict(hostname=self.host, port=self.port, authenticator=authenticator,
                      ready_timeout=10.0, server_hostname="localhost")
        if self.implicit_tls:
            kwargs["ssl_context"] = server_ctx
        else:
            kwargs["tls_context"] = server_ctx
        return RecordingController(Handler(), **kwargs)

    def stop(self):
        self._controller.stop()


@pytest.fixture(scope="session")
def _smtp_cert(tmp_path_factory):
    return _make_cert(str(tmp_path_factory.mktemp("smtp-cert")))


@pytest.fixture(scope="session")
def _smtp_session_server(_smtp_cert):
    server = _Server(*_smtp_cert, implicit_tls=False)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def _smtps_session_server(_smtp_cert):
    server = _Server(*_smtp_cert, implicit_tls=True)
    yield server
    server.stop()


@pytest.fixture
def smtp_server(_smtp_session_server):
    """SMTP with STARTTLS and AUTH; fresh messages, events and knobs for each test."""
    _smtp_session_server.reset()
    yield _smtp_session_server
    _smtp_session_server.reset()


@pytest.fixture
def smtps_server(_smtps_session_server):
    """SMTP over implicit TLS with AUTH; fresh messages, events and knobs for each test."""
    _smtps_session_server.reset()
    yield _smtps_session_server
    _smtps_session_server.reset()
