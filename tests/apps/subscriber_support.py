"""What the tests and benchmarks of subscriber_app.py share: the real limits a child process is
started under, and a publisher that keeps publishing.

    with LIMITS["nproc-150"].limited() as how:     # keyword arguments of subprocess.Popen/run
        subprocess.run([sys.executable, APP, "limits"], **how)
"""
import contextlib
import errno
import os
import resource
import threading
import time
from collections import namedtuple

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "subscriber_app.py")
PIDS = "/sys/fs/cgroup/pids"  # the pids controller's own hierarchy (cgroup v1)


def own_uid():
    """A user id of this process's own, with no other process counting against its limits."""
    return 40000 + os.getpid() % 20000


@contextlib.contextmanager
def nproc(limit, uid=None):
    """The child runs as an unprivileged user (its own, unless `uid`) under RLIMIT_NPROC `limit`:
    the limit counts every process and thread of that user."""
    uid = uid or own_uid()

    def prepare():
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))

    yield dict(user=uid, group=uid, extra_groups=[], preexec_fn=prepare, cwd="/")


@contextlib.contextmanager
def pids_cgroup(limit):
    """The child runs in a cgroup inside one whose pids.max is `limit` (as systemd's TasksMax);
    both are removed afterwards."""
    parent = os.path.join(PIDS, "corvane-test-%d-%d" % (os.getpid(), threading.get_ident() % 10000))
    child = os.path.join(parent, "app")
    os.mkdir(parent)
    try:
        os.mkdir(child)
        try:
            with open(os.path.join(parent, "pids.max"), "w") as f:
                f.write(str(limit))

            def prepare():
                with open(os.path.join(child, "cgroup.procs"), "w") as f:
                    f.write("0")  # this process

            yield dict(preexec_fn=prepare)
        finally:
            os.rmdir(child)
    finally:
        os.rmdir(parent)


@contextlib.contextmanager
def rlimit(which, limit):
    yield dict(preexec_fn=lambda: resource.setrlimit(which, (limit, limit)))


def as_root():
    return os.geteuid() == 0


def pids_controller():
    return as_root() and os.path.isdir(PIDS) and os.access(PIDS, os.W_OK)


Limit = namedtuple("Limit", "limited errno text available")

LIMITS = {
    "nproc-150": Limit(lambda: nproc(150), errno.EAGAIN, "too few threads can be started", as_root),
    "parent-cgroup-pids-150": Limit(lambda: pids_cgroup(150), errno.EAGAIN, "too few threads can be started",
                                    pids_controller),
    "address-space-1.5GB": Limit(lambda: rlimit(resource.RLIMIT_AS, 1500000 * 1024), errno.EAGAIN,
                                 "too few threads can be started", lambda: True),
    "nofile-256": Limit(lambda: rlimit(resource.RLIMIT_NOFILE, 256), errno.EMFILE, "too few free file descriptors",
                        lambda: True),
}


def flooding(pub, keys, pause):
    """A thread that publishes on every key ("t0", "t1", ...) of `pub`, then pauses, until the
    returned event is set."""
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            for i in range(keys):
                pub.send("t%d" % i, "x" * 16)
            time.sleep(pause)

    sender = threading.Thread(target=flood, daemon=True)
    sender.start()
    return stop, sender
