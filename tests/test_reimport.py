"""An extension module dropped from sys.modules and imported again comes back as a new module
object that shares the classes and functions made by the first load. Those must keep working
after the first module object is gone (a borrowed pointer to it would be a use after free)."""
import subprocess
import sys

import pytest

# (module, code run after the re-import and a collection; `old` is the first load's module)
CASES = [
    ("corvane.websocket.corvane", """
def f(self): return 1
f.__qualname__ = "Srv.f"
old.corvane_method(f)
print("Srv.f" in old.PLUGINS)
"""),
    ("corvane.session.storage.mysql", """
s = old.MySQLSessionStorage({"host": "127.0.0.1", "port": 1, "connect_timeout": 1}, "x")
print(old._sanitize_schema("a b;c"), s._schema)
"""),
    ("corvane.websocket.rpc", """
conn = type("S", (old.WebSocketRPCServerProtocol,), {})()
print(sorted(conn.switcher))
"""),
    ("corvane.websocket.Brenvik", """
import asyncio
loop = asyncio.new_event_loop(); asyncio.set_event_loop(loop)
async def build():
    return old.Brenvik("ws://127.0.0.1:1")
f = loop.run_until_complete(build())
print(f.subscribed_keys())
loop.close()
"""),
]

RUNNER = """
import gc, importlib, sys, types
name = sys.argv[1]
first = importlib.import_module(name)
old = types.SimpleNamespace(**vars(first))   # the members, not the module object
del sys.modules[name]
parent, _, leaf = name.rpartition(".")
if hasattr(sys.modules[parent], leaf):
    delattr(sys.modules[parent], leaf)
del first
gc.collect()
importlib.import_module(name)
gc.collect()
exec(sys.argv[2])
"""


@pytest.mark.parametrize("name, code", CASES, ids=[c[0] for c in CASES])
def test_module_members_outlive_the_first_module_object(name, code):
    done = subprocess.run([sys.executable, "-c", RUNNER, name, code], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
