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
