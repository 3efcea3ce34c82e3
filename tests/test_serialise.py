"""Outgoing messages: the packer's conversion hook, the send path, password masking and the
error sending that never fails its caller."""
import asyncio
import datetime
import decimal
import logging

import msgpack
import numpy as np
import pytest
from autobahn.exception import Disconnected

from corvane.websocket import rpc
from harness import LOGGER, make_conn

pytestmark = pytest.mark.usefixtures("loop")  # a current event loop for every test


@pytest.fixture
def conn():
    return make_conn()


class BytesChild(bytes):
    pass


class HasIsoformat:
    def isoformat(self):
        return "custom-iso"


# ---- handler ----

@pytest.mark.parametrize("value, expected", [
    (np.int64(5), 5),
    (np.uint8(255), 255),
    (np.float32(1.5), 1.5),
    (np.float64(-0.25), -0.25),
    (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
    (np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
    (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.datetime(2024, 1, 2, 3, 4, 5, 6), "2024-01-02T03:04:05.000006"),
    (datetime.time(23, 59), "23:59:00"),
    (HasIsoformat(), "custom-iso"),
    (decimal.Decimal("1.5"), 1.5),
    (b"\x01", True),
    (b"\x00", False),
    (BytesChild(b"\x01"), True),
    (b"\x00\x01", "AAE="),
    (b"\xfb\xff", "+/8="),          # the standard alphabet, with padding
    (b"", ""),
    (b"x" * 100, "eHh4" * 33 + "eA=="),  # no line breaks however long
])
def test_handler_converts(conn, value, expected):
    result = conn.handler(value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize("delta, expected", [
    (datetime.timedelta(hours=1, minutes=2, seconds=59), "01:02"),
    (datetime.timedelta(days=2, hours=3), "51:00"),
    (datetime.timedelta(days=5, hours=3), "123:00"),
    (datetime.timedelta(seconds=59), "00:00"),
    (datetime.timedelta(minutes=5, microseconds=999999), "00:05"),
    (datetime.timedelta(0), "00:00"),
    (datetime.timedelta(minutes=-30), "-1:30"),
    (datetime.timedelta(hours=-2), "-2:00"),
    (datetime.timedelta(days=-1), "-24:00"),
    (datetime.timedelta(days=-2, hours=1, minutes=15), "-47:15"),
])
def test_handler_duration_as_hours_and_minutes(conn, delta, expected):
    assert conn.handler(delta) == expected


def test_handler_refusal_text(conn):
    with pytest.raises(TypeError) as err:
        conn.handler({1, 2})
    assert str(err.value) == "Object of type <class 'set'> with value of {1, 2} is not JSON serializable"
    with pytest.raises(TypeError) as err:
        conn.handler(np.bool_(True))
    assert str(err.value) == (
        "Object of type <class 'numpy.bool_'> with value of True is not JSON serializable")
    with pytest.raises(TypeError, match="bytearray"):
        conn.handler(bytearray(b"\x01"))


def test_handler_isoformat_lookup_failures():
    class AttributeErrorOnLookup:
        @property
        def isoformat(self):
            raise AttributeError("none here")

    class OtherErrorOnLookup:
        @property
        def isoformat(self):
            raise KeyError("broken")

    class FailingCall:
        def isoformat(self):
            raise ValueError("bad date")

    conn = make_conn()
    with pytest.raises(TypeError, match="is not JSON serializable"):
        conn.handler(AttributeErrorOnLookup())
    with pytest.raises(KeyError):
        conn.handler(OtherErrorOnLookup())
    with pytest.raises(ValueError, match="bad date"):
        conn.handler(FailingCall())


# ---- sendSerializedMessage ----

def test_send_packs_with_hook_as_one_binary_frame(conn):
    message = {"z": np.int64(7), "a": [datetime.date(2020, 1, 1), decimal.Decimal("2.5")],
               "m": {"n": np.array([1, 2])}, "s": "text"}
    assert conn.sendSerializedMessage(message) is None
    [(payload, is_binary)] = conn.sent
    assert is_binary is True and type(payload) is bytes
    decoded = msgpack.unpackb(payload, raw=False)
    assert list(decoded) == ["z", "a", "m", "s"]
    assert decoded == {"z": 7, "a": ["2020-01-01", 2.5], "m": {"n": [1, 2]}, "s": "text"}


@pytest.mark.parametrize("args", [(), (True,), (False,), (None,)])
def test_send_is_always_binary(conn, args):
    conn.sendSerializedMessage({"k": b"raw"}, *args)
    [(payload, is_binary)] = conn.sent
    assert is_binary is True
    assert msgpack.unpackb(payload, raw=False) == {"k": b"raw"}   # msgpack packs bytes itself


def test_send_uses_the_connections_own_hook():
    class SetsAsLists(rpc.WebSocketRPCServerProtocol):
        def handler(self, obj):
            if isinstance(obj, set):
                return sorted(obj)
            return super().handler(obj)

    conn = make_conn(SetsAsLists)
    conn.sendSerializedMessage({"s": {3, 1}, "n": np.int32(4)})
    assert conn.messages() == [{"s": [1, 3], "n": 4}]


def test_send_raises_and_sends_nothing(conn):
    with pytest.raises(TypeError, match="Object of type <class 'object'>"):
        conn.sendSerializedMessage({"bad": object()})
    assert conn.sent == []

    def closed(payload, isBinary=False):
        raise Disconnected("gone")

    conn.sendMessage = closed
    with pytest.raises(Disconnected):
        conn.sendSerializedMessage({"ok": 1})


# ---- masking ----

@pytest.mark.parametrize("text, masked", [
    ("Login failed: password=hunter2", "Login failed: password: [REDACTED]"),
    ("PASSWORD=abc", "password: [REDACTED]"),
    ("Password = abc and more", "password: [REDACTED] and more"),
    ("pwd : secret", "pwd: [REDACTED]"),
    ("PassWD: secret rest", "PassWD: [REDACTED] rest"),
    ("PWD=x", "PWD: [REDACTED]"),
    ('{"password": "s3cret"}', "{password: [REDACTED]}"),
    ("{'password':'s3cret', 'user': 'bob'}", "{password: [REDACTED], 'user': 'bob'}"),
    ("mypassword=abc", "mypassword: [REDACTED]"),
    ('password="two words"', 'password: [REDACTED] words"'),
    ('"pwd": x', '"pwd": x'),
    ("password=", "password="),
    ("password= ", "password= "),
    ("password=a;pwd=b;user=c", "password: [REDACTED]"),
    ("user=bob password:'x' next", "user=bob password: [REDACTED] next"),
    ("a pwd=1 b passwd=2", "a pwd: [REDACTED] b passwd: [REDACTED]"),
    ("nothing secret here", "nothing secret here"),
    ("", ""),
    (None, None),
])
def test_error_text_is_masked(conn, text, masked):
    conn._safe_send_error("f", 1, text, True)
    assert conn.messages() == [{"funcName": "f", "callId": 1, "error": masked}]


# ---- _safe_send_error ----

def test_error_message_layout_and_unmasked_names(conn):
    conn._safe_send_error("password=x", {"password": "y"}, "boom", False)
    [(payload, is_binary)] = conn.sent
    assert is_binary is True
    message = msgpack.unpackb(payload, raw=False)
    assert list(message) == ["funcName", "callId", "error"]
    assert message == {"funcName": "password=x", "callId": {"password": "y"}, "error": "boom"}


def test_error_parameters_are_required(conn):
    with pytest.raises(TypeError):
        conn._safe_send_error("f", 1, "boom")


@pytest.mark.parametrize("is_open, sends", [
    (lambda: True, True),
    (lambda: 1, True),
    (None, True),          # not callable: no verdict
    (False, True),
    (lambda: False, False),
    (lambda: 0, False),
])
def test_error_respects_is_open(caplog, conn, is_open, sends):
    conn.isOpen = is_open
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert conn._safe_send_error("f", 7, "boom", True) is None
    assert len(conn.sent) == (1 if sends else 0)
    expected = [] if sends else [(logging.DEBUG, "Client disconnected; dropping error for f (7)")]
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == expected


def test_error_without_is_open_attribute_sends(conn):
    assert not hasattr(type(conn), "isOpen")
    conn._safe_send_error("f", None, "boom", True)
    assert conn.messages() == [{"funcName": "f", "callId": None, "error": "boom"}]


class Unformattable:
    def __format__(self, spec):
        raise AssertionError("debug text built while debug is off")


def test_error_debug_text_only_when_debug_enabled(caplog, conn):
    conn.isOpen = lambda: False
    with caplog.at_level(logging.INFO, logger=LOGGER):
        conn._safe_send_error(Unformattable(), 1, "boom", True)
    assert caplog.records == [] and conn.sent == []


def failing_send(exc):
    def sendMessage(payload, isBinary=False):
        raise exc
    return sendMessage


@pytest.mark.parametrize("send, call_id, level, text", [
    (failing_send(Disconnected("gone")), 3, logging.DEBUG,
     "Client disconnected mid-error send for f (3)"),
    (failing_send(ValueError("boom")), 3, logging.ERROR,
     "Error while sending error: ValueError: boom"),
    (None, object, logging.ERROR,
     "Error while sending error: TypeError: Object of type <class 'type'> with value of "
     "<class 'object'> is not JSON serializable"),
])
def test_error_send_failure_is_logged_not_raised(caplog, conn, send, call_id, level, text):
    if send is not None:
        conn.sendMessage = send
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert conn._safe_send_error("f", call_id, "x", True) is None
    [record] = caplog.records
    assert (record.levelno, record.getMessage()) == (level, text)
    assert record.exc_info is None


def test_error_send_lets_cancellation_through(conn):
    conn.sendMessage = failing_send(asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        conn._safe_send_error("f", 1, "x", True)


def test_error_checks_before_the_guard_raise(conn):
    with pytest.raises(TypeError):
        conn._safe_send_error("f", 1, 42, True)       # a truthy non-text cannot be masked

    def broken():
        raise RuntimeError("isOpen failed")

    conn.isOpen = broken
    with pytest.raises(RuntimeError, match="isOpen failed"):
        conn._safe_send_error("f", 1, "x", True)
    assert conn.sent == []
