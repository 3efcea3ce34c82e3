"""Helpers for the session-server tests.

- `UserStore`: a user store of the kind the in-memory backend serves its user operations from
  (`attach_user_store`), so that the user-management path runs over the in-memory backend.
- `backend_kinds` / `make_backend`: the backends the session RPCs are tested over.
- `session_app(make_backend)`: a Mardonel application class whose connections get that backend.
- `Client`: one connection object with captured frames; `call` drives a real call frame through
  onMessage and waits (bounded) for the reply frame.
"""
import asyncio
import copy
import gc
import json
import logging
import threading

import bcrypt as _bcrypt
import msgpack
import pytest

from corvane.session.Mardonel import Mardonel
from corvane.websocket.corvane import corvane_class
from corvane.websocket.rpc import WebSocketRPCServerProtocol

PEER = "tcp:127.0.0.1:50123"


class UserStore:
    """Users by name, with lookups by name or address, reset codes and profile updates."""

    def __init__(self):
        self.users = {}
        self._lock = threading.Lock()

    def _find(self, text):
        if text in self.users:
            return self.users[text]
        for rec in self.users.values():
            if rec.get("email") == text:
                return rec
        return None

    def get_by_username_or_email(self, text):
        with self._lock:
            rec = self._find(text)
            return None if rec is None else copy.deepcopy(rec)

    def get_by_reset_code(self, code):
        with self._lock:
            for rec in self.users.values():
                if rec.get("reset_password_request_code") == code:
                    return copy.deepcopy(rec)
        return None

    def add_user(self, username, plain_password, email, first="", middle="", last="", **extra):
        # the backend hands the hash it was given in `extra`
        with self._lock:
            rec = {"username": username, "password": plain_password, "email": email, "first": first,
                   "middle": middle, "last": last}
            rec.update(extra)
            self.users[username] = rec

    def set_reset_code(self, email, code):
        with self._lock:
            for rec in self.users.values():
                if rec.get("email") == email:
                    rec["reset_password_request_code"] = code

    def update_password(self, code, hashed):
        with self._lock:
            for rec in self.users.values():
                if rec.get("reset_password_request_code") == code:
                    rec["password"] = hashed
                    rec["reset_password_request_code"] = None

    def update_profile(self, username, **fields):
        with self._lock:
            rec = self._find(username)
            if rec is None:
                raise LookupError("User %r not found" % username)
            rec.update(fields)


def memory_backend(with_users=True):
    from corvane.session.storage.memory import InMemorySessionStorage

    backend = InMemorySessionStorage()
    if with_users:
        backend.attach_user_store(UserStore())
    return backend


def mysql_backend(db_config):
    from corvane.session.storage.mysql import MySQLSessionStorage

    return MySQLSessionStorage(db_config, use_schema_name="quintora")


def session_app(make_backend=None, base=Mardonel, name="SessionApp", **namespace):
    """A decorated application class over `base`; each connection gets `make_backend()` (the
    session object's own default when none)."""

    def __init__(self):
        if make_backend is None:
            super(cls, self).__init__()
        else:
            super(cls, self).__init__(storage_backend=make_backend())

    namespace.setdefault("__init__", __init__)
    cls = type(name, (base, WebSocketRPCServerProtocol), namespace)
    return corvane_class(cls)


class Client:
    """A connection object of `cls` with its sent frames captured."""

    def __init__(self, cls, peer=PEER):
        self.conn = cls()
        self.conn.peer = peer
        self.sent = []
        self.conn.sendMessage = lambda payload, isBinary=False, *a, **k: self.sent.append((payload, isBinary))
        self._ids = 0

    @property
    def session(self):
        return self.conn.Haldimer

    @property
    def backend(self):
        return self.conn.Haldimer._backend

    def frames(self):
        return [msgpack.unpackb(p, raw=False) for p, binary in self.sent if binary]

    async def call(self, name, limit=20.0, **args):
        """Send one call frame (JSON text) and return the decoded reply frame for it."""
        self._ids += 1
        call_id = self._ids
        frame = json.dumps({"funcName": name, "args": args, "callId": call_id}).encode("utf-8")
        await self.conn.onMessage(frame, False)
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while True:
            for msg in self.frames():
                if msg.get("callId") == call_id:
                    return msg
            if loop.time() > end:
                raise AssertionError("no reply to %s within %.0fs" % (name, limit))
            await asyncio.sleep(0.002)

    async def ret(self, name, **args):
        """The returned value of a call that must not fail."""
        msg = await self.call(name, **args)
        assert "error" not in msg, msg
        return msg["return"]

    async def fails(self, name, **args):
        """The error text of a call that must fail."""
        msg = await self.call(name, **args)
        assert "error" in msg and "return" not in msg, msg
        return msg["error"]


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


# ------------------------------------------------------------------------------------------------
# Fixtures shared by the session-server tests (imported by their modules)
# ------------------------------------------------------------------------------------------------

class FastBcrypt:
    """The real bcrypt at its lowest cost, counting the checks (installed as the module's bcrypt)."""

    def __init__(self):
        self.checks = 0
        self.hashes = 0

    def gensalt(self, *args, **kws):
        return _bcrypt.gensalt(4)

    def hashpw(self, password, salt):
        self.hashes += 1
        return _bcrypt.hashpw(password, salt)

    def checkpw(self, password, hashed):
        self.checks += 1
        return _bcrypt.checkpw(password, hashed)


@pytest.fixture(autouse=True)
def collect_connections():
    """Connection objects hold themselves in cycles (captured sends); finalise them, and their
    session objects, within the test that made them."""
    yield
    gc.collect()


@pytest.fixture
def fast_bcrypt(monkeypatch):
    from corvane.session import Mardonel as M

    fake = FastBcrypt()
    monkeypatch.setattr(M, "bcrypt", fake)
    return fake


def quick_hash(password):
    return _bcrypt.hashpw(password.encode("utf-8"), _bcrypt.gensalt(4)).decode("utf-8")


@pytest.fixture(params=["memory", "mysql"])
def backend_factory(request):
    """Makes the backend of each connection: the in-memory backend with a user store, or MySQL
    storage on the test server (one backend per connection, as applications get them)."""
    if request.param == "memory":
        return memory_backend
    config = request.getfixturevalue("db_config")
    return lambda: mysql_backend(config)


@pytest.fixture
def mardonel_logs(caplog):
    """(level, message) of the session server's own records, and of the error printer's."""
    caplog.set_level(logging.DEBUG)

    def pick(name="corvane.session.Mardonel", level=None):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == name and (level is None or r.levelname == level)]

    return pick

