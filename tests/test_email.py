"""Email: the constructor's fallbacks and the three SMTP sends, against real aiosmtpd servers."""
import email
import email.header
import logging
import smtplib
import socket
import ssl
import types

import pytest

import corvane.session.Email as email_module
from corvane.session.Email import Email

ENV = ("CORVANE_EMAIL_USER", "CORVANE_EMAIL_PASSWORD", "CORVANE_EMAIL_SERVER", "CORVANE_EMAIL_PORT")
CREDENTIALS_ERROR = ("Email requires SMTP credentials: pass user/password or set CORVANE_EMAIL_USER / "
                     "CORVANE_EMAIL_PASSWORD environment variables")
DEFAULT_SERVER = "localhost"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mailer(srv, port="same"):
    return Email(srv.user, srv.password, srv.host, srv.port if port == "same" else port)


def error_records(caplog):
    return [r for r in caplog.records if r.name == "corvane.session.Email"]


# ---------------------------------------------------------------------------------------------
# constructor
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, env, expected", [
    # arguments win; the port is taken as given, never from the environment
    (("u", "p", "mail.test", 2525), {"CORVANE_EMAIL_SERVER": "env.test", "CORVANE_EMAIL_PORT": "99"},
     ("mail.test", 2525, "u", "p")),
    (("u", "p"), {}, (DEFAULT_SERVER, 587, "u", "p")),
    (("u", "p", "", None), {}, (DEFAULT_SERVER, None, "u", "p")),
    (("u", "p", ""), {"CORVANE_EMAIL_SERVER": "env.test"}, ("env.test", 587, "u", "p")),
    # a variable set to the empty text gives the empty text, not the default host
    (("u", "p"), {"CORVANE_EMAIL_SERVER": ""}, ("", 587, "u", "p")),
    (("", "p"), {"CORVANE_EMAIL_USER": "envuser"}, (DEFAULT_SERVER, 587, "envuser", "p")),
    ((), {"CORVANE_EMAIL_USER": "eu", "CORVANE_EMAIL_PASSWORD": "ep", "CORVANE_EMAIL_SERVER": "es"},
     ("es", 587, "eu", "ep")),
])
def test_constructor_fallbacks(monkeypatch, args, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    e = Email(*args)
    assert (e.server, e.port, e.user, e.password) == expected


@pytest.mark.parametrize("args, env", [
    ((), {}),
    (("", "p"), {}),
    (("u", None), {}),
    (("u", ""), {"CORVANE_EMAIL_PASSWORD": ""}),
    ((), {"CORVANE_EMAIL_USER": "eu"}),
])
def test_constructor_without_credentials(monkeypatch, args, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(ValueError) as info:
        Email(*args)
    assert str(info.value) == CREDENTIALS_ERROR


def test_environment_is_read_when_built_only(monkeypatch):
    monkeypatch.setenv("CORVANE_EMAIL_USER", "first")
    monkeypatch.setenv("CORVANE_EMAIL_PASSWORD", "pw")
    e = Email(server="h", port=25)
    monkeypatch.setenv("CORVANE_EMAIL_USER", "second")
    assert e.user == "first"
    assert Email(user=None, password=None, server="h").user == "second"


def test_class_surface():
    assert Email.__module__ == "corvane.session.Email"
    assert [k for k in vars(Email) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "send2", "send", "sendmail", "receive", "forward"]
    assert email_module.logger.name == "corvane.session.Email"


def test_globals_are_read_as_python_reads_a_module_global(monkeypatch):
    # the module's dict, then the builtins, else NameError
    monkeypatch.delattr(email_module, "smtplib")
    with pytest.raises(NameError, match="^name 'smtplib' is not defined$"):
        Email("u", "p", "mail.test").sendmail(["to@x"], "me@x", "text")
    monkeypatch.setattr(email_module, "os", None)
    monkeypatch.setattr("builtins.os", types.SimpleNamespace(environ={"CORVANE_EMAIL_SERVER": "b.test"}),
                        raising=False)
    monkeypatch.delattr(email_module, "os")
    assert Email("u", "p").server == "b.test"


# ---------------------------------------------------------------------------------------------
# send: STARTTLS, failures logged
# ---------------------------------------------------------------------------------------------

def test_send_delivers_over_starttls(smtp_server, caplog):
    tos = ["alice@example.test", "bob@example.test"]
    assert mailer(smtp_server).send("Hello", "me@example.test", tos, "line one\nline two\n") is None
    assert smtp_server.names() == ["connect", "EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT",
                                   "DATA", "QUIT"]
    (got,) = smtp_server.messages
    assert got.tls and got.login == smtp_server.user
    assert got.mail_from == "me@example.test" and got.rcpt_tos == tos
    msg = got.message
    assert (msg["Subject"], msg["From"], msg["To"]) == ("Hello", "me@example.test",
                                                        "alice@example.test;bob@example.test")
    assert msg.get_content_type() == "text/plain"
    assert msg.get_content_charset() == "us-ascii"
    assert msg.get_payload(decode=True).decode().replace("\r\n", "\n") == "line one\nline two\n"
    # the three headers come after the MIME headers, in this order
    assert list(msg.keys())[-3:] == ["Subject", "From", "To"]
    assert not error_records(caplog)


def test_send_single_address_text_is_one_recipient(smtp_server):
    mailer(smtp_server).send("s", "me@example.test", "solo@example.test", "b")
    (got,) = smtp_server.messages
    assert got.rcpt_tos == ["solo@example.test"]
    assert got.message["To"] == "solo@example.test"


@pytest.mark.parametrize("method", ["send", "send2"])
def test_non_ascii_subject_and_body_arrive_intact(smtp_server, smtps_server, monkeypatch, method):
    subject, body = "Grüße – Passwort zurücksetzen ✓", "Hallo Jürgen,\nneues Passwort: ÄÖÜ ß €\n"
    if method == "send":
        mailer(smtp_server).send(subject, "me@example.test", ["to@example.test"], body)
        top = plain = smtp_server.messages[0].message
    else:
        smtps_server.trust_env(monkeypatch)
        mailer(smtps_server).send2(subject, "me@example.test", ["to@example.test"], body, "<p>Grüße ✓</p>")
        top = smtps_server.messages[0].message
        plain, html = top.get_payload()
        assert html.get_payload(decode=True).decode(html.get_content_charset()) == "<p>Grüße ✓</p>"
    assert str(email.header.make_header(email.header.decode_header(top["Subject"]))) == subject
    assert plain.get_payload(decode=True).decode(plain.get_content_charset()) == body


@pytest.mark.parametrize("fault", ["refuse_login", "not_listening"])
def test_send_failure_is_logged_once_and_swallowed(smtp_server, caplog, fault):
    port = smtp_server.port
    if fault == "refuse_login":
        smtp_server.refuse_login = True
    else:
        port = closed_port()
    e = Email(smtp_server.user, smtp_server.password, smtp_server.host, port)
    with caplog.at_level(logging.DEBUG):
        assert e.send("s", "me@example.test", ["to@example.test"], "body") is None
    (rec,) = error_records(caplog)
    assert rec.levelno == logging.ERROR
    assert rec.getMessage() == f"Error sending email using server:{smtp_server.host} port:{port}"
    assert rec.exc_info and rec.exc_info[0] is not None
    expected = smtplib.SMTPAuthenticationError if fault == "refuse_login" else ConnectionRefusedError
    assert issubclass(rec.exc_info[0], expected)
    # QUIT exactly when a connection was made
    if fault == "refuse_login":
        assert smtp_server.names()[-2:] == ["AUTH", "QUIT"]
    else:
        assert smtp_server.names() == []
    assert not smtp_server.messages
    # no credential reaches the log, in any form the records take
    text = caplog.text + "".join(logging.Formatter().format(r) for r in caplog.records)
    assert smtp_server.password not in text and smtp_server.user not in text


def test_send_dropped_during_data_logs_then_raises_from_quit(smtp_server, caplog):
    smtp_server.drop_during_data = True
    with pytest.raises(smtplib.SMTPServerDisconnected):
        mailer(smtp_server).send("s", "me@example.test", ["to@example.test"], "body")
    (rec,) = error_records(caplog)
    assert issubclass(rec.exc_info[0], smtplib.SMTPServerDisconnected)
    assert not smtp_server.messages


@pytest.mark.parametrize("tos", [[1, 2], None])
def test_send_bad_recipients_fail_after_login_and_are_logged(smtp_server, caplog, tos):
    assert mailer(smtp_server).send("s", "me@example.test", tos, "body") is None
    (rec,) = error_records(caplog)
    assert issubclass(rec.exc_info[0], TypeError)
    assert smtp_server.names()[-2:] == ["AUTH", "QUIT"]


def test_send_with_port_none_uses_the_client_default_port(smtp_server, monkeypatch):
    monkeypatch.setattr(smtplib.SMTP, "default_port", smtp_server.port)
    mailer(smtp_server, port=None).send("s", "me@example.test", ["to@example.test"], "b")
    assert len(smtp_server.messages) == 1


class RecordingSMTP:
    """Stand-in for smtplib.SMTP / SMTP_SSL that records calls and can fail one step."""
    calls = []
    fail_at = None
    fail_with = None

    def __init__(self, *args, **kwargs):
        self._step("init", args, kwargs)

    def _step(self, name, args=(), kwargs=None):
        type(self).calls.append((name, args, kwargs or {}))
        if type(self).fail_at == name:
            raise type(self).fail_with

    def __enter__(self):
        self._step("enter")
        return self

    def __exit__(self, *exc):
        self._step("exit", (exc[0],))
        return False

    def __getattr__(self, name):
        return lambda *a, **k: self._step(name, a, k)


@pytest.fixture
def recording_smtp():
    RecordingSMTP.calls = []
    RecordingSMTP.fail_at = None
    RecordingSMTP.fail_with = None
    return RecordingSMTP


def test_send_interruption_is_not_logged_but_quits(monkeypatch, recording_smtp, caplog):
    # the module global is looked up when the call runs: replacing it reaches the next send
    monkeypatch.setattr(email_module, "smtplib", type("M", (), {"SMTP": recording_smtp}))
    recording_smtp.fail_at, recording_smtp.fail_with = "login", KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        Email("u", "p", "h", 1).send("s", "me", ["to"], "b")
    assert [c[0] for c in recording_smtp.calls] == ["init", "ehlo", "starttls", "login", "quit"]
    assert recording_smtp.calls[0][1] == ("h", 1)
    assert not error_records(caplog)


def test_send_quit_failure_after_success_escapes(monkeypatch, recording_smtp, caplog):
    monkeypatch.setattr(smtplib, "SMTP", recording_smtp)
    recording_smtp.fail_at, recording_smtp.fail_with = "quit", smtplib.SMTPServerDisconnected("gone")
    with pytest.raises(smtplib.SMTPServerDisconnected):
        Email("u", "p", "h", 1).send("s", "me", ["to"], "b")
    assert [c[0] for c in recording_smtp.calls] == ["init", "ehlo", "starttls", "login", "sendmail", "quit"]
    assert not error_records(caplog)


# ---------------------------------------------------------------------------------------------
# send2: implicit TLS, every failure raised
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("html", [None, "", "<p>hi</p>"])
def test_send2_alternative_parts(smtps_server, monkeypatch, html):
    smtps_server.trust_env(monkeypatch)
    tos = ["a@example.test", "b@example.test"]
    assert mailer(smtps_server).send2("Sub", "me@example.test", tos, "plain text", html) is None
    (got,) = smtps_server.messages
    assert got.tls and got.login == smtps_server.user and got.rcpt_tos == tos
    msg = got.message
    assert msg.get_content_type() == "multipart/alternative"
    assert (msg["Subject"], msg["From"], msg["To"]) == ("Sub", "me@example.test", "a@example.test;b@example.test")
    parts = msg.get_payload()
    assert [p.get_content_type() for p in parts] == (["text/plain", "text/html"] if html else ["text/plain"])
    assert parts[0].get_payload(decode=True) == b"plain text"
    if html:
        assert parts[1].get_payload(decode=True) == b"<p>hi</p>"
    assert smtps_server.names()[-1] == "QUIT"


def test_send2_single_address_text(smtps_server, monkeypatch):
    smtps_server.trust_env(monkeypatch)
    mailer(smtps_server).send2("s", "me@example.test", "solo@example.test", "b")
    (got,) = smtps_server.messages
    assert got.rcpt_tos == ["solo@example.test"] and got.message["To"] == "solo@example.test"


@pytest.mark.parametrize("port, expected", [(587, 465), (None, 465), (2465, 2465), (465, 465)])
def test_send2_port_choice_and_verifying_context(monkeypatch, recording_smtp, port, expected):
    monkeypatch.setattr(smtplib, "SMTP_SSL", recording_smtp)
    Email("u", "p", "mail.test", port).send2("s", "me", ["to"], "b")
    name, args, kwargs = recording_smtp.calls[0]
    assert args == ("mail.test", expected)
    ctx = kwargs["context"]
    assert ctx.verify_mode == ssl.CERT_REQUIRED and ctx.check_hostname
    assert [c[0] for c in recording_smtp.calls] == ["init", "enter", "login", "sendmail", "exit"]
    assert recording_smtp.calls[2][1] == ("u", "p")


@pytest.mark.parametrize("fault, expected", [
    ("untrusted_cert", ssl.SSLCertVerificationError),
    ("refuse_login", smtplib.SMTPAuthenticationError),
    ("not_listening", ConnectionRefusedError),
    ("drop_during_data", smtplib.SMTPServerDisconnected),
])
def test_send2_failures_are_raised(smtps_server, monkeypatch, caplog, fault, expected):
    port = smtps_server.port
    if fault != "untrusted_cert":
        smtps_server.trust_env(monkeypatch)
    if fault == "not_listening":
        port = closed_port()
    elif fault in ("refuse_login", "drop_during_data"):
        setattr(smtps_server, fault, True)
    with pytest.raises(expected):
        Email(smtps_server.user, smtps_server.password, smtps_server.host, port).send2(
            "s", "me@example.test", ["to@example.test"], "b")
    assert not smtps_server.messages
    assert not error_records(caplog)


def test_send2_leaving_the_block_on_failure_closes(monkeypatch, recording_smtp):
    monkeypatch.setattr(smtplib, "SMTP_SSL", recording_smtp)
    recording_smtp.fail_at, recording_smtp.fail_with = "sendmail", smtplib.SMTPDataError(554, b"no")
    with pytest.raises(smtplib.SMTPDataError):
        Email("u", "p", "h").send2("s", "me", ["to"], "b")
    assert recording_smtp.calls[-1] == ("exit", (smtplib.SMTPDataError,), {})


# ---------------------------------------------------------------------------------------------
# sendmail: plain SMTP on the client's default port, the message as given
# ---------------------------------------------------------------------------------------------

def test_sendmail_sends_the_message_as_given_on_the_default_port(smtp_server, monkeypatch):
    monkeypatch.setattr(smtplib.SMTP, "default_port", smtp_server.port)
    smtp_server.auth_require_tls = False
    raw = "From: x@example.test\r\nTo: y@example.test\r\nSubject: raw\r\nX-Custom: kept\r\n\r\nraw body\r\n"
    e = mailer(smtp_server, port=587)
    assert e.sendmail(["y@example.test", "z@example.test"], "x@example.test", raw) is None
    (got,) = smtp_server.messages
    assert not got.tls
    assert got.mail_from == "x@example.test" and got.rcpt_tos == ["y@example.test", "z@example.test"]
    assert got.data == raw.encode()
    # no QUIT: the connection is left to the client object's release
    assert "QUIT" not in smtp_server.names()


def test_sendmail_failures_are_raised(smtp_server, monkeypatch):
    monkeypatch.setattr(smtplib.SMTP, "default_port", smtp_server.port)
    smtp_server.auth_require_tls = False
    smtp_server.refuse_login = True
    with pytest.raises(smtplib.SMTPAuthenticationError):
        mailer(smtp_server).sendmail(["y@example.test"], "x@example.test", "Subject: s\r\n\r\nb\r\n")
    assert not smtp_server.messages
