"""A Python script serving on 127.0.0.1 in a subprocess, for the end-to-end tests.

    server = ServerProcess(tmp_path, "calc", [APP, "Calc", "{port}"])   # "{port}": the free port
    server.url, server.port, server.log()
    assert server.stop() == 0, server.log()                             # SIGINT, exit status
"""
import asyncio
import json
import os
import signal
import socket
import subprocess
import time

import msgpack

import corvane

PYTHON = "/usr/bin/python3"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_env(clean=False, extra=None):
    """This process's environment with the package under test first on PYTHONPATH; `clean` drops
    every CORVANE_* variable; `extra` is applied last."""
    env = {k: v for k, v in os.environ.items() if not (clean and k.startswith("CORVANE_"))}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    env.update(extra or {})
    return env


def _default_sigint():
    # SIGINT back to its default even when this process was started with it ignored
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class ServerProcess:
    """`argv` (after the interpreter; "{port}" stands for the port) run in a subprocess; its
    stderr (the log) goes to <tmp_path>/<name>-<port>.log. Returns once the port accepts a
    connection (bounded by `ready_limit`)."""

    scheme = "ws"

    def __init__(self, tmp_path, name, argv, env=None, cwd=None, ready_limit=15.0):
        self.port = free_port()
        self.log_path = tmp_path / ("%s-%d.log" % (name, self.port))
        argv = [PYTHON] + [str(self.port) if a == "{port}" else a for a in argv]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, env=server_env() if env is None else env,
                                         cwd=None if cwd is None else str(cwd),
                                         stdout=subprocess.DEVNULL, stderr=log, preexec_fn=_default_sigint)
        self.wait_ready(ready_limit)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_ready(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("server exited %s:\n%s" % (self.proc.returncode, self.log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        self.proc.kill()
        self.proc.wait()
        raise AssertionError("server not listening:\n" + self.log())

    def stop(self, limit=10.0):
        """SIGINT, then the exit status (killed after `limit` seconds)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server ignored SIGINT:\n" + self.log())


class RpcCaller:
    """Calls over one websockets connection: await call(name, kind="json" | "msgpack", **args)
    sends the call and answers the decoded reply, checked to belong to it."""

    reply_limit = 20

    def __init__(self, ws):
        self.ws = ws
        self.ids = 0

    async def __call__(self, name, kind="json", **args):
        self.ids += 1
        msg = {"funcName": name, "args": args, "callId": self.ids}
        await self.ws.send(json.dumps(msg) if kind == "json" else msgpack.packb(msg, use_bin_type=True))
        reply = msgpack.unpackb(await asyncio.wait_for(self.ws.recv(), self.reply_limit), raw=False)
        assert reply["callId"] == self.ids and reply["funcName"] == name, reply
        return reply
