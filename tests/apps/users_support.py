"""Helpers for the tests of the session server without a database.

- `FastBcrypt`: the bcrypt library with a cheap cost factor, for tests that hash many passwords
  (the module's `bcrypt` global is replaced; one test keeps the real default).
- `GatedBcrypt`: hashing waits at a barrier until `parties` threads hash at once (bounded), to
  make races between registrations or resets happen.
- `MailRecorder`: stands in for `corvane.session.Email.Email` and records every mail.
"""
import threading

import bcrypt


class FastBcrypt:
    def __init__(self):
        self.salts = 0

    def gensalt(self, *args, **kws):
        assert not args and not kws, "the library's default settings are used"
        self.salts += 1
        return bcrypt.gensalt(4)

    hashpw = staticmethod(bcrypt.hashpw)
    checkpw = staticmethod(bcrypt.checkpw)


class GatedBcrypt(FastBcrypt):
    def __init__(self, parties):
        super().__init__()
        self.barrier = threading.Barrier(parties, timeout=10)
        self.started = threading.Event()

    def hashpw(self, password, salt):
        self.started.set()
        self.barrier.wait()
        return bcrypt.hashpw(password, salt)


class MailRecorder:
    made = []
    sent = []

    def __init__(self, user, password, server, port):
        self.settings = (user, password, server, port)
        MailRecorder.made.append(self.settings)

    def send(self, subject, me, tos, message):
        MailRecorder.sent.append({"settings": self.settings, "subject": subject, "from": me, "to": tos,
                                  "body": message})

    @classmethod
    def reset(cls):
        cls.made, cls.sent = [], []
        return cls


def users_app(name="UsersApp", setup=None, base=None, **namespace):
    """A decorated application class over Pellacourt; `setup(self)` runs in its constructor after
    the next constructor (where an application adds its users)."""
    from corvane.session.Pellacourt import Pellacourt
    from corvane.websocket.corvane import corvane_class
    from corvane.websocket.rpc import WebSocketRPCServerProtocol

    def __init__(self):
        super(cls, self).__init__()
        if setup is not None:
            setup(self)

    namespace.setdefault("__init__", __init__)
    cls = type(name, (base or Pellacourt, WebSocketRPCServerProtocol), namespace)
    return corvane_class(cls)
