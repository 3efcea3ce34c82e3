"""The broadcast factory at the end of the process's resources: whichever limit stops it from
starting a key's threads or opening its descriptors, the subscription is refused with an OSError
and the process goes on (libzmq itself would abort it). Each case runs tests/apps/subscriber_app.py
in a child process under one real limit: an unprivileged user's RLIMIT_NPROC, a pids cgroup
whose parent allows few tasks (as systemd's TasksMax), an address space too small for more
thread stacks, and too few descriptors."""
import json
import os
import subprocess
import sys

import pytest

import corvane
from apps.subscriber_support import APP, LIMITS, as_root, nproc

ENV = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(corvane.__file__)))


def limits_run(how, processes=1, pad=0):
    """subscriber_app.py limits in `processes` child processes at once: their JSON reports."""
    procs = [subprocess.Popen([sys.executable, APP, "limits", "--pad", str(pad)], env=ENV, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, **{"cwd": "/", **how})
             for _ in range(processes)]
    outputs = [p.communicate(timeout=120) for p in procs]
    for p, (out, err) in zip(procs, outputs):
        assert p.returncode == 0, err[-3000:]
    return [json.loads(out) for out, err in outputs]


def cases():
    """Each limit; a thread limit twice: met by the key's Python thread (no idle thread first) or
    by one of libzmq's threads (3 idle threads first), which would abort the process."""
    for name, limit in LIMITS.items():
        for pad in ((0, 3) if "threads" in limit.text else (0,)):
            yield pytest.param(name, pad, id="%s-pad%d" % (name, pad), marks=pytest.mark.skipif(
                not limit.available(), reason="needs root (and, for the cgroup, a pids hierarchy)"))


@pytest.mark.parametrize("name, pad", cases())
def test_limit_refuses_the_subscription_and_the_process_goes_on(name, pad):
    limit = LIMITS[name]
    with limit.limited() as how:
        out, = limits_run(how, pad=pad)
    # some keys, then a refusal naming the key, with the limit's errno
    assert out["accepted"] >= 3, out
    assert out["is_oserror"] and out["errno"] == limit.errno, out
    assert limit.text in out["text"] and "_t%d" % out["accepted"] in out["text"], out
    # nothing of the refused key is left, the live keys still relay, and once some keys are
    # given up the refused key can be had
    assert out["left_behind"] == [] and out["registered"] == out["accepted"], out
    assert out["relays"] is True and out["resubscribed"] is True, out


@pytest.mark.skipif(not as_root(), reason="needs root to run the children as another user")
def test_processes_sharing_a_thread_limit_are_refused_never_aborted():
    """Four processes of one user reach their common RLIMIT_NPROC at the same time: each new key
    of one is made while the others are proving or making theirs, and none of them aborts."""
    with nproc(400) as how:
        outs = limits_run(how, processes=4)
    for out in outs:
        assert "error" in out and out["is_oserror"], out
    assert sum(out["accepted"] for out in outs) >= 20, outs


TURN_NAME = b"\0corvane.websocket.Brenvik key threads"

SQUATTER = r"""
import socket, sys, time
s = socket.socket(socket.AF_UNIX, getattr(socket, sys.argv[2]))
s.bind(bytes.fromhex(sys.argv[1]))
if s.type == socket.SOCK_STREAM:
    s.listen(8)
print("held", flush=True)
time.sleep(60)
"""


@pytest.mark.skipif(not as_root(), reason="needs root to run the squatter as another user")
@pytest.mark.parametrize("kind", ["SOCK_DGRAM", "SOCK_STREAM"])
def test_another_user_holding_the_turn_name_stalls_no_subscription(kind):
    """The name that orders key making among this user's processes is one any local user can
    bind: a process of another user that holds it is not waited for (each key would wait 5 s)."""
    squatter = subprocess.Popen([sys.executable, "-c", SQUATTER, TURN_NAME.hex(), kind], stdout=subprocess.PIPE,
                                text=True, user=65534, group=65534, extra_groups=[], cwd="/")
    try:
        assert squatter.stdout.readline() == "held\n"
        done = subprocess.run([sys.executable, APP, "timing", "3"], env=ENV, capture_output=True, text=True,
                              cwd="/", timeout=60)
        assert done.returncode == 0, done.stderr[-3000:]
        times = json.loads(done.stdout)["times"]
        assert len(times) == 3 and max(times) < 2.5, times
    finally:
        squatter.kill()
        squatter.wait()
