"""An extension module dropped from sys.modules and imported again comes back as a new module
object that shares the classes and functions made by the first load. Those must keep working
after the first module object is gone (a borrowed pointer to it would be a use after free), and
read the globals of the module in use."""
import os
import subprocess
import sys

import pytest

import corvane

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))

# Each case runs in a fresh interpreter. RUNNER imports the module, runs the case's `loaded` code
# (`first` is the module), keeps its members in `old` (not the module object), drops the module
# from sys.modules and its package, collects, allocates over the freed memory, imports it again as
# `again` and runs the case's `after` code, whose printed output is compared. Its error output is
# empty, or holds the `logged` text when the case makes the module log.
#
# (module, loaded, after, printed[, logged])
CASES = [
    ("corvane.websocket.corvane", "", """
def f(self): return 1
f.__qualname__ = "Srv.f"
old.corvane_method(f)
print("Srv.f" in old.PLUGINS)
""", "True\n"),
    # the module's globals are read from the module in use
    ("corvane.websocket.corvane", "", """
again.PLUGINS = {}
def f(self): return 1
f.__qualname__ = "Srv.f"
old.corvane_func(f)
print(list(again.PLUGINS), "Srv.f" in old.PLUGINS)
""", "['Srv.f'] False\n"),
    ("corvane.error_printing.Tindrel", "", """
fn = old.printExceptionWithStackTrace
assert again.printExceptionWithStackTrace is fn
class Recorder:
    def error(self, fmt, info, text):
        print(fmt.split(":")[0], info[0].__name__, text.splitlines()[-1])
again.logger = Recorder()
try:
    raise KeyError("k")
except KeyError:
    fn()
""", "Exception KeyError KeyError: 'k'\n"),
    ("corvane.websocket.zhelpers", "", """
import zmq
ctx = zmq.Context()
a, b = old.zpipe(ctx)
a.send(b"x")
print(b.recv(), old.zpipe.__module__)
a.close(); b.close(); ctx.term()
""", "b'x' corvane.websocket.zhelpers\n"),
    ("corvane.session.storage.mysql", "", """
s = old.MySQLSessionStorage({"host": "127.0.0.1", "port": 1, "connect_timeout": 1}, "x")
print(old._sanitize_schema("a b;c"), s._schema)
""", "abc x\n"),
    ("corvane.websocket.rpc", "", """
conn = type("S", (old.WebSocketRPCServerProtocol,), {})()
print(sorted(conn.switcher))
""", "['getPythonFunctionLibrary', 'getPythonFunctionLibraryHelp']\n"),
    ("corvane.websocket.Brenvik", "", """
import asyncio
loop = asyncio.new_event_loop(); asyncio.set_event_loop(loop)
async def build():
    return old.Brenvik("ws://127.0.0.1:1")
f = loop.run_until_complete(build())
print(f.subscribed_keys())
loop.close()
""", "[]\n"),
    ("corvane.websocket.Brenvik", "", """
import asyncio
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
cls, clean_up = old.Brenvik, old.clean_up
assert again.Brenvik is cls

class Peer:
    peer = "tcp:127.0.0.1:1"

f = cls("ws://127.0.0.1:9")
peer = Peer()
count = f.subscribe("tcp://127.0.0.1:9", "T", peer, "cb")
f.unsubscribe("tcp://127.0.0.1:9", "T", peer)
loop.run_until_complete(asyncio.sleep(0.05))
print(count, f.subscribed_keys(), f.tickcount, clean_up(None, [None]))
""", "1 ['tcp://127.0.0.1:9_T'] 1 None\n"),
    ("corvane.session.Email", "", """
cls = old.Email
assert again.Email is cls
calls = []
class SMTP:
    def __init__(self, *args):
        calls.append(("connect",) + args)
    def __getattr__(self, name):
        return lambda *args: calls.append((name,))
again.smtplib = types.SimpleNamespace(SMTP=SMTP)
cls("u", "p", "mail.test", 2525).send("s", "me", ["to"], "body")
print([c[0] for c in calls], calls[0])
""", "['connect', 'ehlo', 'starttls', 'login', 'sendmail', 'quit'] ('connect', 'mail.test', 2525)\n"),
    ("corvane.session.Haldimer", "", """
cls = old.Haldimer
assert again.Haldimer is cls
h = cls()
h.start("t" * 64, "2030-01-01 10:00:00", "tcp:h:1")
print(h.isLoggedIn(), h.getUserProfile())
again._build_default_backend = lambda db_config, use_schema_name: "replaced"
print(cls()._backend)
del h
""", "False {'username': None, 'functions': []}\nreplaced\n"),
    ("corvane.session.Mardonel", """
from corvane.websocket.corvane import PLUGINS, corvane_class
from corvane.websocket.rpc import WebSocketRPCServerProtocol
plugins = list(PLUGINS)
""", """
import asyncio
cls = old.Mardonel
assert again.Mardonel is cls and list(PLUGINS) == plugins

class Recorded(again.Haldimer):
    pass

class Warnings:
    seen = []
    def warning(self, *args):
        self.seen.append(args[0][:31])

again.Haldimer, again.logger = Recorded, Warnings()

@corvane_class
class App(cls, WebSocketRPCServerProtocol):
    pass

async def main():
    app = App()
    app.peer = "tcp:127.0.0.1:1"
    app.set_email_config(user="U")
    print(type(app.Haldimer).__name__, app.isLoggedIn("t" * 64)["isLoggedIn"], Warnings.seen)

asyncio.run(main())
""", "Recorded False ['Email is not fully configured; ']\n"),
    ("corvane.session.Pellacourt", """
import bcrypt
from corvane.websocket.corvane import PLUGINS, corvane_class
from corvane.websocket.rpc import WebSocketRPCServerProtocol
plugins = list(PLUGINS)
""", """
import asyncio
cls, store_cls = old.Pellacourt, old._UserStore
assert again.Pellacourt is cls and again._UserStore is store_cls and list(PLUGINS) == plugins

class CountingBcrypt:
    salts = 0
    def gensalt(self):
        CountingBcrypt.salts += 1
        return bcrypt.gensalt(4)
    hashpw = staticmethod(bcrypt.hashpw)
    checkpw = staticmethod(bcrypt.checkpw)

class Store(store_cls):
    pass

again.bcrypt, again._UserStore = CountingBcrypt(), Store

@corvane_class
class App(cls, WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__()
        self.add_user("ann", "pw", "Ann@X")

async def main():
    app = App()
    print(type(app._user_store).__name__, CountingBcrypt.salts, app._authenticate_user("ann@x", "pw"),
          app.checkIfUsernameExists("ANN@x"))
    print(app.registerLoginShort("", "ann", "pw", "b@x")["error"])

asyncio.run(main())
""", "Store 1 True {'userAlreadyExists': True, 'username': 'ANN@x'}\nUser already exists\n",
     # the refused registration is reported through Tindrel, from the handling method's frame
     'File "<corvane.session.Pellacourt>", line 0, in Pellacourt.registerLoginShort\n'
     "LookupError: User already exists\n"),
    ("corvane.session.Varnholt", "", """
address = old.address
assert again.address is address
calls = []
again.Access.insert_one = staticmethod(lambda *a: calls.append(a) or "stored")
print(address.insert(None, "s", "c", "n", "z", "l"), len(calls))
""", "stored 1\n"),
    # the operations call the Access global of the module in use
    ("corvane.session.Varnholt", "", """
class Other(old.Access):
    update_one = staticmethod(lambda *a: ("other",) + a[2:])
again.Access = Other
print(old.address.delete(None, 7), old._sanitize_schema_name("a b"))
""", "('other', (7,)) ab\n"),
    ("corvane.session.storage.base", "", """
cls = old.SessionStorageBackend
assert again.SessionStorageBackend is cls
try:
    cls().get_session("t")
except NotImplementedError as e:
    print(e, cls().supports_user_management())
""", "SessionStorageBackend.get_session is not implemented by this storage backend False\n"),
    ("corvane.session.storage.memory", "", """
cls = old.InMemorySessionStorage
assert again.InMemorySessionStorage is cls and issubclass(cls, again.SessionStorageBackend)
s = cls()
token = s.generate_session_id()
print(len(token), s.consume_session_id(token), s.consume_session_id(token), s.start_session(token, None, "h", "IPv4", "1"))
s.set_variable("1", "k", [1])
print(s.get_variable("1", "k"), s.supports_user_management())
""", "64 True False 1\n[1] False\n"),
    ("pondrel.Access", "", """
cls = old.Access
assert again.Access is cls
print(cls.iter_object(["a", "b"], [(1, 2)]), again.Access.iter_object(["a"], [(3,)]))
try:
    cls.select(object(), "SELECT 1")
except TypeError as e:
    print(str(e).split(",")[0])
""", "[{'a': 1, 'b': 2}] [{'a': 3}]\nconn must be a pondrel connection (or forward its attributes)\n"),
]

RUNNER = """
import gc, importlib, sys, types
name, loaded, after = sys.argv[1:4]
first = importlib.import_module(name)
exec(loaded)
old = types.SimpleNamespace(**vars(first))   # the members, not the module object
del sys.modules[name]
parent, _, leaf = name.rpartition(".")
if hasattr(sys.modules[parent], leaf):
    delattr(sys.modules[parent], leaf)
del first
gc.collect()
junk = [object() for _ in range(100000)]
again = importlib.import_module(name)
junk = [object() for _ in range(100000)]
gc.collect()
exec(after)
"""


@pytest.mark.parametrize("name, loaded, after, printed, logged", [c if len(c) == 5 else (*c, "") for c in CASES],
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_module_members_outlive_the_first_module_object(tmp_path, name, loaded, after, printed, logged):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", RUNNER, name, loaded, after], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, printed), done.stderr[-2000:]
    if logged:
        assert logged in done.stderr
    else:
        assert done.stderr == ""
