"""The module-support layer of the kit: module state and its one global rule, member tables and
assemblies, the argument binder, side tables, the lock guard (through corvane._kit_support_testing)."""
import asyncio
import gc
import inspect
import logging
import os
import subprocess
import sys
import threading
import weakref

import pytest

from corvane import _kit_support_testing as k


# ---------------------------------------------------------------------------------------------
# The argument binder
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda: k.plain(None, "ann", "pw"), {"name": "ann", "password": "pw", "remember": False}),
    (lambda: k.plain(None, password="pw", name="ann", remember=1), {"name": "ann", "password": "pw", "remember": 1}),
    (lambda: k.optional(None), {"who": None, "alt": None, "other": "x"}),
    (lambda: k.optional("a", "b", other=None), {"who": "a", "alt": "b", "other": None}),
    (lambda: k.mixed(1, d="x"), {"a": 1, "b": {"x,y": (1, 2)}, "c": "p, q: r", "rest": (), "d": "x", "e": "=,",
                                 "kw": {}}),
    (lambda: k.mixed(1, [2], "c", 4, 5, d="x", e=6, z=7),
     {"a": 1, "b": [2], "c": "c", "rest": (4, 5), "d": "x", "e": 6, "kw": {"z": 7}}),
], ids=["positional", "keywords", "optional-defaults", "optional-given", "mixed-defaults", "mixed-all"])
def test_arguments_are_read_by_name(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: k.plain(None, 1, "pw"), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda: k.plain(None, "ann", None), "Argument 'password' has incorrect type (expected str, got NoneType)"),
    # a str subclass is not a str, as for the existing checks
    (lambda: k.plain(None, type("S", (str,), {})("a"), "pw"),
     "Argument 'name' has incorrect type (expected str, got S)"),
    # both wrong: the first one asked for is reported
    (lambda: k.plain(None, b"a", b"b"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    (lambda: k.optional(1), "Argument 'who' has incorrect type (expected str, got int)"),
    (lambda: k.optional(None, other=b""), "Argument 'other' has incorrect type (expected str, got bytes)"),
    # mixed asks for d before c: d's error comes first even though c is declared first
    (lambda: k.mixed(1, {}, 2, d=3), "Argument 'd' has incorrect type (expected str, got int)"),
    (lambda: k.mixed(1, {}, 2, d="x"), "Argument 'c' has incorrect type (expected str, got int)"),
], ids=["int", "none", "str-subclass", "first-asked", "optional-int", "optional-bytes", "asked-order-1",
        "asked-order-2"])
def test_declared_types_are_checked_with_the_existing_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_the_signature_text_is_the_functions_signature():
    assert str(inspect.signature(k.plain)) == "(self, name: str, password: str, remember=False)"
    assert k.plain.__annotations__ == {"name": str, "password": str}
    assert str(inspect.signature(k.mixed)) == (
        "(a, /, b: dict[str, int] = {'x,y': (1, 2)}, c: str = 'p, q: r', *rest, d: str, e='=,', **kw)")
    # binding errors stay CPython's own, before the binder runs
    with pytest.raises(TypeError, match=r"plain\(\) missing 1 required positional argument: 'password'"):
        k.plain(None, "ann")


# ---------------------------------------------------------------------------------------------
# Member tables and assemblies
# ---------------------------------------------------------------------------------------------

def test_members_are_defined_in_table_order_with_their_flags():
    W = k.Widget
    assert [n for n in vars(W) if not n.startswith("__")] == ["zeta", "alpha", "rpc_call", "rpc_coro"]
    assert [W.__dict__[n].__qualname__ for n in ("zeta", "alpha")] == ["Widget.zeta", "Widget.alpha"]
    assert W.zeta.__module__ == "corvane._kit_support_testing"
    assert (W.zeta.__doc__, W.alpha.__doc__, W.rpc_coro.__doc__) == ("First in the table.", None, "An awaited RPC.")
    assert [inspect.iscoroutinefunction(getattr(W, n)) for n in ("zeta", "alpha", "rpc_call", "rpc_coro")] == [
        False, True, False, True]
    # an RPC member went through the module's corvane_method, the others did not
    assert [getattr(getattr(W, n), "marked", False) for n in ("zeta", "alpha", "rpc_call", "rpc_coro")] == [
        False, False, True, True]
    w = W()
    assert w.rpc_call(1) == (w, 1, None)
    assert asyncio.run(w.rpc_coro(asyncio.sleep(0, "done"))) == "done"


def test_static_members_and_properties_from_tables():
    S = k.Shelf
    assert [(n, type(v).__name__) for n, v in vars(S).items() if not n.startswith("__")] == [
        ("make", "staticmethod"), ("bare", "staticmethod"), ("size", "property")]
    make, size = S.__dict__["make"].__func__, S.__dict__["size"].fget
    assert (make.__qualname__, make.__module__, make.__doc__) == (
        "Shelf.make", "corvane._kit_support_testing", "Called on the class.")
    assert (size.__qualname__, size.__module__, S.size.__doc__) == (
        "Shelf.size", "corvane._kit_support_testing", "How many items.")
    assert str(inspect.signature(S.make)) == "(a, b=2)"
    # no instance is bound: called on the class or on an instance alike
    shelf = S()
    assert S.make(1) == (1, 2) and shelf.make(1, 3) == (1, 3) and shelf.bare() == ()
    shelf.items = [1, 2]
    assert shelf.size == 2
    with pytest.raises(AttributeError):
        shelf.size = 3


def test_pieces_added_by_sources_are_assembled_in_the_declared_order():
    assert [n for n in vars(k.Assembled) if not n.startswith("__")] == ["first", "count", "second"]
    assert k.Assembled.count == 3


@pytest.mark.parametrize("pieces, order, outcome", [
    (["b", "a", "c"], ["a", "b", "c"], ["a", "b", "c"]),
    ([], [], []),
    (["a", "b"], ["a", "b", "c"], "Checked: 'c' is in the declared order but no source defines it"),
    (["a", "b", "x"], ["a", "b"], "Checked: 'x' is defined but missing from the declared order"),
    (["a", "b", "a"], ["a", "b"], "Checked: 'a' is defined twice"),
    (["a", "b"], ["a", "b", "a"], "Checked: 'a' is twice in the declared order"),
], ids=["reordered", "empty", "missing-piece", "missing-from-order", "defined-twice", "ordered-twice"])
def test_assembly_order_mismatches_fail_the_load_and_define_nothing(pieces, order, outcome):
    if isinstance(outcome, list):
        assert k.check_assembly(pieces, order) == outcome
    else:
        with pytest.raises(ImportError) as info:
            k.check_assembly(pieces, order)
        assert str(info.value) == outcome


# ---------------------------------------------------------------------------------------------
# Side tables
# ---------------------------------------------------------------------------------------------

class Conn:
    pass


class Slotted:
    __slots__ = ("x",)


@pytest.mark.parametrize("which", ["keep", "skip"])
def test_side_table_entries_follow_their_objects(which):
    start = k.side_size(which)
    a, b = Conn(), Conn()
    payload = Conn()
    gone = weakref.ref(payload)
    assert [k.side_touch(which, a, payload), k.side_touch(which, a), k.side_touch(which, b)] == [1, 2, 1]
    assert (k.side_find(which, a), k.side_find(which, Conn())) == (2, None)
    del payload
    assert gone() is not None  # held by a's entry
    assert k.side_size(which) == start + 2
    del a
    gc.collect()
    assert gone() is None  # a's entry went with a, and its payload with it
    assert k.side_size(which) == start + 1
    k.side_erase(which, b)
    k.side_erase(which, b)  # no entry: nothing happens
    assert k.side_size(which) == start
    # a new object at a reused address starts afresh
    for _ in range(50):
        c = Conn()
        assert k.side_touch(which, c) == 1
        del c
    assert k.side_size(which) == start


@pytest.mark.parametrize("which, counts", [("keep", [1, 2]), ("skip", [None, None])])
def test_side_table_objects_without_weak_references(which, counts):
    s = Slotted()
    assert [k.side_touch(which, s), k.side_touch(which, s)] == counts
    k.side_erase(which, s)


# ---------------------------------------------------------------------------------------------
# Module state: the global rule and the helpers on it
# ---------------------------------------------------------------------------------------------

def test_globals_are_read_from_the_module_then_the_builtins(monkeypatch):
    assert k.read_global("logger") is k.logger
    assert k.read_global("len") is len
    monkeypatch.setattr(k, "len", "shadowed", raising=False)
    assert k.read_global("len") == "shadowed"
    with pytest.raises(NameError) as info:
        k.read_global("nowhere")
    assert (str(info.value), info.value.name) == ("name 'nowhere' is not defined", "nowhere")


def test_global_or_import_falls_back_to_the_module_of_that_path(monkeypatch):
    assert k.read_or_import("logging") is logging
    monkeypatch.setattr(k, "logging", "mine", raising=False)
    assert k.read_or_import("logging") == "mine"


@pytest.mark.parametrize("module, name, outcome", [
    ("logging", "getLogger", logging.getLogger),
    ("logging", "nothing_here", "cannot import name 'nothing_here' from 'logging'"),
])
def test_import_from_is_the_statement(module, name, outcome):
    if callable(outcome):
        assert k.import_from(module, name) is outcome
    else:
        with pytest.raises(ImportError) as info:
            k.import_from(module, name)
        assert str(info.value) == outcome
    with pytest.raises(ModuleNotFoundError):
        k.import_from("no_such_module_here", "x")


def test_printf_style_logging_keeps_its_arguments(caplog):
    with caplog.at_level(logging.WARNING, logger="corvane._kit_support_testing"):
        k.log("box", 3)
    (rec,) = caplog.records
    assert (rec.name, rec.msg, rec.args, rec.getMessage()) == (
        "corvane._kit_support_testing", "%s has %d items", ("box", 3), "box has 3 items")


def test_an_exception_is_reported_as_handled_by_the_method(monkeypatch):
    seen = []

    class Tindrel:
        @staticmethod
        def printExceptionWithStackTrace():
            exc = sys.exception()
            frames = []
            tb = exc.__traceback__
            while tb:
                frames.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
                tb = tb.tb_next
            seen.append((exc, frames))

    monkeypatch.setattr(k, "Tindrel", Tindrel, raising=False)
    try:
        raise ValueError("bad")
    except ValueError as e:
        failure = e
    k.report(failure)
    ((exc, frames),) = seen
    assert exc is failure
    assert frames[0] == ("Widget.report", "<corvane._kit_support_testing>")
    assert frames[1][0] == "test_an_exception_is_reported_as_handled_by_the_method"
    assert sys.exception() is None


@pytest.mark.parametrize("lock", [threading.Lock, threading.RLock])
def test_the_lock_is_held_for_the_call_and_released_after_a_failure(lock):
    held = lock()

    def free_elsewhere():
        got = []
        t = threading.Thread(target=lambda: got.append(held.acquire(blocking=False) and held.release() is None))
        t.start()
        t.join()
        return got[0]

    assert k.with_lock(held, free_elsewhere) is False
    with pytest.raises(KeyError):
        k.with_lock(held, lambda: {}["x"])
    assert free_elsewhere() is True


def test_caught_keeps_the_exception_family_only():
    def boom():
        raise LookupError("x")

    def interrupt():
        raise KeyboardInterrupt

    got = k.caught(boom)
    assert type(got) is LookupError and got.__traceback__ is not None
    assert k.caught(lambda: None) is None
    with pytest.raises(KeyboardInterrupt):
        k.caught(interrupt)


def test_caught_lets_a_thread_end():
    """A thread ended by pthread_exit (as the interpreter ends one that asks for the GIL while it
    finalises) unwinds through the block; swallowing that unwinding aborts the process."""
    code = "import corvane._kit_support_testing as k; print(k.caught_thread_exit())"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(k.__file__))))
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr


@pytest.mark.parametrize("value, error", [("s", None), (None, None), (1, "Expected str, got int")])
def test_expect(value, error):
    if error is None:
        assert k.expect_str(value) is value
    else:
        with pytest.raises(TypeError, match=error):
            k.expect_str(value)


@pytest.mark.parametrize("parts, expected", [
    (("Ann", "B", "Cole"), "Ann B Cole"),
    (("Ann", None, "Cole"), "Ann Cole"),
    (("", "", "Cole"), "Cole"),
    ((None, None, None), ""),
    (("", "", ""), ""),
    # only texts count: a number or bytes is left out, not written or refused
    ((1, b"x", "Cole"), "Cole"),
    # a blank is a non-empty text and is kept as it is
    ((" ", "B", ""), "  B"),
], ids=["all", "no-middle", "empty-parts", "none", "all-empty", "non-text", "blank"])
def test_full_name_joins_the_non_empty_texts(parts, expected):
    assert k.full_name(*parts) == expected
