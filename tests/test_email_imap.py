"""Email.receive and Email.forward: IMAP against a small scripted responder on a free port (the
client's fixed port 143 is redirected in-process), the forwarded mail against the real SMTP
test server."""
import email
import imaplib
import re
import socket
import socketserver
import threading

import pytest

from corvane.session.Email import Email

USER, PASSWORD = "reader@corvane.test", "imap pass\"word"

PLAIN = (b"Return-Path: <orig@example.test>\r\n"
         b"From: Original Sender <orig@example.test>\r\n"
         b"To: first@example.test\r\n"
         b"Cc: copy@example.test\r\n"
         b"Subject: Quarterly numbers\r\n"
         b"X-Trace: abc\r\n"
         b"\r\n"
         b"Body line 1\r\nBody line 2\r\n")
SECOND = b"From: b@example.test\r\nTo: c@example.test\r\nSubject: second\r\n\r\nsecond body\r\n"


class Responder:
    """A scripted IMAP4rev1 server: one mailbox per folder name, messages by sequence number.

    ``events`` records the commands in order; ``missing`` chooses how a FETCH of a sequence
    number without a message is answered: "NO" (tagged NO) or "empty" (tagged OK, no data)."""

    def __init__(self):
        self.folders = {"INBOX": [PLAIN, SECOND]}
        self.seen = set()
        self.events = []
        self.missing = "NO"
        owner = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                owner._serve(self.rfile, self.wfile)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def names(self):
        return [e[0] for e in self.events]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    @staticmethod
    def _args(text):
        return [a[1:-1].replace('\\"', '"').replace("\\\\", "\\") if a.startswith('"') else a
                for a in re.findall(r'"(?:[^"\\]|\\.)*"|\S+', text)]

    @staticmethod
    def _seqs(spec):
        out = []
        for part in spec.split(","):
            lo, _, hi = part.partition(":")
            out.extend(range(int(lo), int(hi or lo) + 1))
        return out

    def _serve(self, rfile, wfile):
        def send(line):
            wfile.write(line if isinstance(line, bytes) else line.encode() + b"\r\n")
            wfile.flush()

        send("* OK [CAPABILITY IMAP4rev1] scripted responder ready")
        selected = None
        while True:
            line = rfile.readline()
            if not line:
                return
            tag, _, rest = line.decode().rstrip("\r\n").partition(" ")
            cmd, _, arg = rest.partition(" ")
            cmd = cmd.upper()
            if cmd == "CAPABILITY":
                send("* CAPABILITY IMAP4rev1")
                send(f"{tag} OK CAPABILITY completed")
            elif cmd == "LOGIN":
                user, password = self._args(arg)
                ok = (user, password) == (USER, PASSWORD)
                self.events.append(("LOGIN", user, ok))
                send(f"{tag} OK LOGIN completed" if ok else f"{tag} NO [AUTHENTICATIONFAILED] Invalid credentials")
            elif cmd == "SELECT":
                (folder,) = self._args(arg)
                self.events.append(("SELECT", folder))
                if folder not in self.folders:
                    send(f"{tag} NO Mailbox does not exist")
                    continue
                selected = folder
                send(f"* {len(self.folders[folder])} EXISTS")
                send("* FLAGS (\\Seen \\Deleted)")
                send(f"{tag} OK [READ-WRITE] SELECT completed")
            elif cmd == "FETCH":
                spec, items = arg.split(" ", 1)
                self.events.append(("FETCH", spec, items))
                if selected is None:
                    send(f"{tag} BAD No mailbox selected")
                    continue
                box = self.folders[selected]
                seqs = self._seqs(spec)
                if any(n < 1 or n > len(box) for n in seqs):
                    send(f"{tag} NO No such message" if self.missing == "NO" else f"{tag} OK FETCH completed")
                    continue
                for n in seqs:
                    raw = box[n - 1]
                    send(f"* {n} FETCH (RFC822 {{{len(raw)}}}".encode() + b"\r\n" + raw + b")\r\n")
                    self.seen.add((selected, n))
                send(f"{tag} OK FETCH completed")
            elif cmd == "CLOSE":
                self.events.append(("CLOSE",))
                selected = None
                send(f"{tag} OK CLOSE completed")
            elif cmd == "LOGOUT":
                self.events.append(("LOGOUT",))
                send("* BYE logging out")
                send(f"{tag} OK LOGOUT completed")
                return
            else:
                send(f"{tag} BAD unknown command")


@pytest.fixture
def imap(monkeypatch):
    """The responder, with imaplib.IMAP4 redirected to it; `requested` records where the client
    was asked to connect."""
    responder = Responder()
    responder.requested = []

    class Redirected(imaplib.IMAP4):
        def open(self, host="", port=imaplib.IMAP4_PORT, timeout=None):
            responder.requested.append((host, port))
            super().open("127.0.0.1", responder.port, timeout)

    monkeypatch.setattr(imaplib, "IMAP4", Redirected)
    yield responder
    responder.stop()


def reader(port=587, server="127.0.0.1", password=PASSWORD):
    return Email(USER, password, server, port)


# ---------------------------------------------------------------------------------------------
# receive
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("msgid, expected", [("1", PLAIN), (b"2", SECOND), ("1:2", PLAIN)])
def test_receive_returns_the_delivered_octets(imap, msgid, expected):
    assert reader(port=2525, server="imap.example.test").receive("INBOX", msgid) == expected
    assert imap.requested == [("imap.example.test", 143)]
    assert imap.names() == ["LOGIN", "SELECT", "FETCH", "CLOSE", "LOGOUT"]
    assert imap.events[2][2] == "(RFC822)"
    assert ("INBOX", int(msgid[:1])) in imap.seen


@pytest.mark.parametrize("missing, folder, msgid, password, expected", [
    ("NO", "INBOX", "9", PASSWORD, imaplib.IMAP4.error),     # a refused fetch: its answer holds no message
    ("empty", "INBOX", "9", PASSWORD, imaplib.IMAP4.error),  # an answer that holds no message
    ("NO", "INBOX", "1", "nope", imaplib.IMAP4.error),
    ("NO", "Archive", "1", PASSWORD, imaplib.IMAP4.error),  # the refused SELECT fails the FETCH
], ids=["missing-NO", "missing-empty", "wrong-password", "unknown-folder"])
def test_receive_failures_reach_the_caller_without_logout(imap, missing, folder, msgid, password, expected):
    imap.missing = missing
    with pytest.raises(expected):
        reader(password=password).receive(folder, msgid)
    assert "CLOSE" not in imap.names() and "LOGOUT" not in imap.names()


def test_receive_unreachable_host_raises(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]

    class Closed(imaplib.IMAP4):
        def open(self, host="", port_=imaplib.IMAP4_PORT, timeout=None):
            super().open("127.0.0.1", port, timeout)

    monkeypatch.setattr(imaplib, "IMAP4", Closed)
    with pytest.raises(ConnectionRefusedError):
        reader().receive("INBOX", "1")


# ---------------------------------------------------------------------------------------------
# forward
# ---------------------------------------------------------------------------------------------

def forwarder(smtp_server):
    return Email(USER, PASSWORD, "127.0.0.1", smtp_server.port)


def smtp_login_ok(smtp_server, monkeypatch):
    # the forward logs in on the SMTP server with the same credentials as on the IMAP server
    monkeypatch.setattr(smtp_server, "user", USER)
    monkeypatch.setattr(smtp_server, "password", PASSWORD)


def test_forward_rewrites_from_and_to_in_place(imap, smtp_server, monkeypatch):
    smtp_login_ok(smtp_server, monkeypatch)
    assert forwarder(smtp_server).forward("INBOX", "1", "relay@example.test", "dest@example.test") is None
    assert imap.names() == ["LOGIN", "SELECT", "FETCH", "CLOSE", "LOGOUT"]
    assert smtp_server.names() == ["connect", "EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]
    (got,) = smtp_server.messages
    assert got.tls and got.mail_from == "relay@example.test" and got.rcpt_tos == ["dest@example.test"]
    original = email.message_from_bytes(PLAIN)
    msg = got.message
    assert msg.keys() == original.keys()
    assert msg["From"] == "relay@example.test" and msg["To"] == "dest@example.test"
    for name in ("Return-Path", "Cc", "Subject", "X-Trace"):
        assert msg[name] == original[name]
    assert msg.get_payload() == original.get_payload()


def test_forward_replaces_only_the_first_to_header(imap, smtp_server, monkeypatch):
    smtp_login_ok(smtp_server, monkeypatch)
    imap.folders["INBOX"] = [b"From: a@example.test\r\nTo: one@example.test\r\nto: two@example.test\r\n\r\nb\r\n"]
    forwarder(smtp_server).forward("INBOX", "1", "f@example.test", "t@example.test")
    (got,) = smtp_server.messages
    assert got.message.get_all("To") == ["t@example.test", "two@example.test"]
    assert got.message.keys() == ["From", "To", "to"]
    assert got.rcpt_tos == ["t@example.test"]


@pytest.mark.parametrize("raw, header", [
    (b"From: a@example.test\r\nSubject: no recipient\r\n\r\nb\r\n", "To"),
    (b"To: a@example.test\r\nSubject: no sender\r\n\r\nb\r\n", "From"),
])
def test_forward_without_from_or_to_sends_nothing(imap, smtp_server, raw, header):
    imap.folders["INBOX"] = [raw]
    with pytest.raises(KeyError) as info:
        forwarder(smtp_server).forward("INBOX", "1", "f@example.test", "t@example.test")
    assert [a.lower() for a in info.value.args] == [header.lower()]
    assert smtp_server.names() == []


@pytest.mark.parametrize("raw, body", [
    # declared character set: the text rendering re-encodes the body, content unchanged
    (b"From: a@x.test\r\nTo: b@x.test\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9fe \xe2\x9c\x93\r\n", "Grüße ✓\r\n"),
    # no character set: the stored octets go out as they are
    (b"From: a@x.test\r\nTo: b@x.test\r\nSubject: s\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
     b"Gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93\r\n", "Grüße ✓\r\n"),
])
def test_forward_carries_non_ascii_octets(imap, smtp_server, monkeypatch, raw, body):
    smtp_login_ok(smtp_server, monkeypatch)
    imap.folders["INBOX"] = [raw]
    forwarder(smtp_server).forward("INBOX", "1", "f@example.test", "t@example.test")
    (got,) = smtp_server.messages
    assert got.message.get_payload(decode=True).decode("utf-8") == body


def test_forward_smtp_failure_is_raised_after_the_imap_exchange(imap, smtp_server, monkeypatch):
    smtp_login_ok(smtp_server, monkeypatch)
    smtp_server.refuse_login = True
    import smtplib
    with pytest.raises(smtplib.SMTPAuthenticationError):
        forwarder(smtp_server).forward("INBOX", "1", "f@example.test", "t@example.test")
    assert imap.names()[-1] == "LOGOUT"
    assert "QUIT" not in smtp_server.names() and not smtp_server.messages


def test_forward_receive_failure_sends_nothing(imap, smtp_server):
    with pytest.raises(imaplib.IMAP4.error):
        forwarder(smtp_server).forward("INBOX", "7", "f@example.test", "t@example.test")
    assert smtp_server.names() == []
