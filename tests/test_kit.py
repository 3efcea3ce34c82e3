"""The native kit: functions that introspect like Python's, coroutines asyncio runs."""
import asyncio
import concurrent.futures
import functools
import gc
import inspect
import pickle
import subprocess
import sys
import types

import pytest

from corvane import _kit_testing as k


def py_twin(a, b=2, *args, c, d=4, **kw):
    pass


# ---------------------------------------------------------------- native functions

def test_introspection_matches_python_function():
    f = k.signature
    assert f.__name__ == "signature"
    assert f.__qualname__ == "signature"
    assert f.__module__ == "corvane._kit_testing"
    assert inspect.signature(f) == inspect.signature(py_twin)
    assert inspect.getfullargspec(f) == inspect.getfullargspec(py_twin)
    code = f.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_argcount == 2 and code.co_kwonlyargcount == 2
    assert code.co_varnames[:6] == ("a", "b", "c", "d", "args", "kw")
    assert k.add.__doc__ == "Add two things."
    assert not inspect.iscoroutinefunction(k.add)


def test_coroutine_flags():
    for f in (k.await_one, k.Widget.amethod):
        assert inspect.iscoroutinefunction(f)
        assert asyncio.iscoroutinefunction(f)
        assert f.__code__.co_flags & inspect.CO_COROUTINE
    assert inspect.iscoroutinefunction(k.Widget().amethod)


def test_binding_fills_defaults_varargs_and_kwargs():
    assert k.signature(1, c=3) == (1, 2, (), 3, 4, {})
    assert k.signature(1, 5, 6, 7, c=8, d=9, z=10) == (1, 5, (6, 7), 8, 9, {"z": 10})
    assert k.add(b=1, a=2) == 3


@pytest.mark.parametrize("call", [
    lambda f: f(1),
    lambda f: f(),
    lambda f: f(1, 2, 3),
    lambda f: f(1, a=2),
    lambda f: f(1, 2, c=3),
])
def test_binding_errors_are_cpythons(call):
    def add(a, b):
        pass

    with pytest.raises(TypeError) as native:
        call(k.add)
    with pytest.raises(TypeError) as python:
        call(add)
    # CPython names the function by its qualified name; ours is the module-level "add"
    assert str(native.value) == str(python.value).replace(add.__qualname__, "add")


def _add(a, b):
    return a + b


def _posonly(a, /, b):
    return (a, b)


@pytest.mark.parametrize("name, args, kwargs", [
    ("add", (1,), {"b": 2}),            # the last parameter by keyword
    ("add", (), {"a": 1, "b": 2}),      # all by keyword, in their order
    ("add", (), {"b": 2, "a": 1}),      # all by keyword, out of order
    ("add", (1,), {"a": 2}),            # a value twice
    ("add", (1,), {"c": 2}),            # an unknown keyword in the place of a parameter
    ("add", (1, 2), {"b": 3}),          # one too many
    ("posonly", (1,), {"b": 2}),
    ("posonly", (), {"a": 1, "b": 2}),  # a positional-only parameter by keyword
])
def test_keywords_bind_as_python_binds(name, args, kwargs):
    python = {"add": _add, "posonly": _posonly}[name]
    native = getattr(k, name)
    try:
        expected = python(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == str(e).replace(python.__qualname__, name)
    else:
        assert native(*args, **kwargs) == expected


def test_keywords_through_a_bound_method():
    w = k.Widget()
    assert w.method(1, b=2) == (w, 1, 2)
    assert w.method(a=1, b=2) == (w, 1, 2)
    assert w.method(b=2, a=1) == (w, 1, 2)
    assert k.Widget.method(self=w, a=1, b=2) == (w, 1, 2)


def test_binding_errors_through_a_bound_method():
    class Widget:
        def method(self, a, b=None):
            pass

    for call in (lambda o: o.method(1, 2, 3), lambda o: o.method(1, a=2), lambda o: o.method(),
                 lambda o: o.method(1, x=1)):
        with pytest.raises(TypeError) as native:
            call(k.Widget())
        with pytest.raises(TypeError) as python:
            call(Widget())
        assert str(native.value) == str(python.value).replace(Widget.method.__qualname__, "Widget.method")


def test_keyword_only_and_positional_only_errors():
    with pytest.raises(TypeError, match=r"^signature\(\) missing 1 required keyword-only argument: 'c'$"):
        k.signature(1)
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'a'"):
        k.posonly(1, a=2)


def test_descriptor_binding():
    w = k.Widget()
    bound = w.method
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is w and bound.__func__ is k.Widget.__dict__["method"]
    assert k.Widget.method is k.Widget.__dict__["method"]
    assert bound(1) == (w, 1, None)
    assert inspect.getfullargspec(bound).args == ["self", "a", "b"]
    assert k.Widget.method.__qualname__ == "Widget.method"


def test_marks_and_wraps():
    f = k.posonly
    f._cpu_bound = True
    assert f.__dict__["_cpu_bound"] is True

    @functools.wraps(k.add)
    def wrapper(*a):
        return k.add(*a)

    assert wrapper.__wrapped__ is k.add and wrapper.__name__ == "add" and wrapper.__doc__ == "Add two things."

    def target(x, y):
        "target doc"

    native = k.format_exc
    saved = (native.__name__, native.__qualname__, native.__doc__, native.__module__)
    try:
        functools.update_wrapper(native, target)
        assert native.__wrapped__ is target
        assert (native.__name__, native.__doc__) == ("target", "target doc")
        assert inspect.signature(native) == inspect.signature(target)  # follows __wrapped__
    finally:
        native.__name__, native.__qualname__, native.__doc__, native.__module__ = saved
        del native.__wrapped__


def test_pickle_by_reference_and_in_a_worker_process():
    assert pickle.loads(pickle.dumps(k.add)) is k.add
    assert pickle.loads(pickle.dumps(k.plain_job)) is k.plain_job
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        assert pool.submit(k.plain_job, 7).result(timeout=30) == 49


def test_class_on_a_python_base():
    assert k.Widget.__module__ == "corvane._kit_testing"
    assert k.Widget.__qualname__ == "Widget"
    assert k.Widget.__doc__ == "A class on a Python base."
    assert k.Widget.__mro__[1].__name__ == "OrderedDict"


# ---------------------------------------------------------------- coroutines

def run(coro):
    return asyncio.run(coro)


def test_awaited_by_a_task_and_from_python():
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, 5)
        a = await k.await_one(fut)
        b = await asyncio.create_task(k.await_one(asyncio.sleep(0.01, "slept")))
        c = await asyncio.gather(k.await_one(asyncio.sleep(0, 1)), k.await_one(asyncio.sleep(0, 2)))
        d = await asyncio.shield(k.await_one(asyncio.sleep(0, "sh")))
        return a, b, c, d

    assert run(main()) == (5, "slept", [1, 2], "sh")


def test_raising_and_catching_at_await():
    async def boom():
        raise KeyError("x")

    async def main():
        log = []
        r = await k.await_each([asyncio.sleep(0, 1), boom(), asyncio.sleep(0, 2)], log)
        with pytest.raises(ValueError, match="bad"):
            await k.raiser("bad")
        return r, log

    assert run(main()) == ("done", [("ok", 1), ("caught", "KeyError"), ("ok", 2)])


def test_cancellation_passes_unless_caught():
    async def main():
        log = []
        t = asyncio.create_task(k.await_each([asyncio.sleep(10)], log))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        assert log == [("caught", "CancelledError")]
        # caught and swallowed: the coroutine goes on and returns
        log = ["swallow-all"]
        t = asyncio.create_task(k.await_each([asyncio.sleep(10), asyncio.sleep(0, 7)], log))
        await asyncio.sleep(0.01)
        t.cancel()
        assert await t == "done"
        assert log[1:] == [("caught", "CancelledError"), ("ok", 7)]

    run(main())


def test_wait_for_timeout_and_thread_safe_submission():
    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(k.await_one(asyncio.sleep(10)), 0.05)
        loop = asyncio.get_running_loop()

        def from_thread():
            return asyncio.run_coroutine_threadsafe(k.await_one(asyncio.sleep(0.01, "ts")), loop).result(5)

        return await loop.run_in_executor(None, from_thread)

    assert run(main()) == "ts"


def test_awaited_cleanup_after_failure():
    async def failing():
        raise KeyError("w")

    async def main():
        log = []
        with pytest.raises(KeyError):
            await k.with_cleanup(failing(), asyncio.sleep(0), log)
        return log

    assert run(main()) == ["cleaned"]


def test_nothing_runs_before_first_send_and_close():
    async def main():
        loop = asyncio.get_running_loop()
        log = []
        co = k.tracked(log, loop.create_future())
        assert log == []
        co.close()  # closed before start: the body never ran
        assert log == []
        co = k.tracked(log, loop.create_future())
        co.send(None)
        assert log == ["started"]
        co.close()  # mid-way: GeneratorExit at the await, the frame is released
        assert log == ["started", "frame destroyed"]
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            co.send(None)
        log.clear()
        co = k.tracked(log, loop.create_future())
        co.send(None)
        del co
        gc.collect()
        assert log == ["started", "frame destroyed"]
        co = k.await_one(None)
        with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
            co.send(1)
        co.close()

    run(main())


def test_never_awaited_warns_like_python():
    with pytest.warns(RuntimeWarning, match="coroutine 'await_one' was never awaited"):
        co = k.await_one(None)
        del co
        gc.collect()


def test_throw_into_suspended_coroutine():
    async def main():
        co = k.await_one(asyncio.get_running_loop().create_future())
        co.send(None)
        with pytest.raises(ValueError, match="in"):
            co.throw(ValueError("in"))

    run(main())


def test_bodies_awaited_by_bodies_run_as_one_coroutine():
    async def boom():
        raise KeyError("x")

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, 5)
        assert await k.nest(3, fut) == 5
        assert await asyncio.create_task(k.nest(2, asyncio.sleep(0.01, "slept"))) == "slept"
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(k.nest(2, asyncio.sleep(10)), 0.05)
        # what the innermost body awaits is what the coroutine awaits
        pending = loop.create_future()
        co = k.nest(2, pending)
        co.send(None)
        assert co.cr_await is pending
        co.close()
        log = []
        assert await k.nest_each([asyncio.sleep(0, 1), boom(), asyncio.sleep(0, 2)], log) == "done"
        assert log == [("ok", 1), ("caught", "KeyError"), ("ok", 2)]
        # cancellation passes through the inner bodies to the outer one's handler
        log = []
        t = asyncio.create_task(k.nest_each([asyncio.sleep(10)], log))
        await asyncio.sleep(0.01)
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
        assert log == [("caught", "CancelledError")]
        log = ["swallow-all"]
        t = asyncio.create_task(k.nest_each([asyncio.sleep(10), asyncio.sleep(0, 7)], log))
        await asyncio.sleep(0.01)
        t.cancel()
        assert await t == "done"
        assert log[1:] == [("caught", "CancelledError"), ("ok", 7)]

    run(main())


def test_inner_body_failures_close_and_release():
    async def main():
        loop = asyncio.get_running_loop()
        with pytest.raises(ValueError, match="bad"):
            await k.nest_kind("raiser", "bad")
        # a StopIteration leaving a body is a RuntimeError, as for a Python coroutine
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            await k.nest_kind("stop")
        log = []
        co = k.nest_kind("tracked", log, loop.create_future())
        co.send(None)
        assert log == ["started"]
        co.close()  # GeneratorExit at the inner await; both frames released
        assert log == ["started", "frame destroyed"]
        log = []
        co = k.nest_kind("tracked", log, loop.create_future())
        co.send(None)
        with pytest.raises(ValueError, match="in"):
            co.throw(ValueError("in"))
        assert log == ["started", "frame destroyed"]
        log = []
        co = k.nest_kind("tracked", log, loop.create_future())
        co.send(None)
        del co
        gc.collect()
        assert log == ["started", "frame destroyed"]

    run(main())


def test_method_lookup_runs_the_own_body_only_when_nothing_overrides_it():
    class Sub(k.Widget):
        async def amethod(self, x):
            return ("sub", await x)

    async def main():
        log = []
        w = k.Widget()
        assert await w.relay(asyncio.sleep(0, 1), log) == 1
        assert await Sub().relay(asyncio.sleep(0, 2), log) == ("sub", 2)

        async def mine(x):
            return ("instance", await x)

        w.amethod = mine
        assert await w.relay(asyncio.sleep(0, 3), log) == ("instance", 3)
        del w.amethod
        assert await w.relay(asyncio.sleep(0, 4), log) == 4
        assert log == ["direct", "looked up", "looked up", "direct"]

    run(main())


# ---------------------------------------------------------------- errors and logging

def test_raise_from_and_traceback_text():
    with pytest.raises(RuntimeError) as info:
        k.raise_from(KeyError("c"))
    assert isinstance(info.value.__cause__, KeyError)
    assert k.format_exc(info.value).rstrip().endswith("RuntimeError: outer")


def test_debug_text_built_only_when_enabled(caplog):
    caplog.set_level("WARNING", logger="kit.test")
    assert k.log_twice("kit.test") == 0
    caplog.set_level("DEBUG", logger="kit.test")
    assert k.log_twice("kit.test") == 1
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == ["warning text"] * 2


def test_interpreter_exits_cleanly_with_live_native_objects():
    code = (
        "import asyncio, corvane._kit_testing as k\n"
        "co = k.await_one(None)\n"
        "keep = [k.add, k.Widget(), co]\n"
        "co.send(None) if False else None\n"
    )
    p = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr.decode()


def test_level_checks_follow_every_way_logging_can_change(caplog):
    import logging

    caplog.set_level("DEBUG", logger="kit.levels")
    log = logging.getLogger("kit.levels")
    assert k.log_twice("kit.levels") == 1  # fills the logger's level cache
    assert k.log_twice("kit.levels") == 1  # answered from it
    try:
        log.setLevel(logging.INFO)
        assert k.log_twice("kit.levels") == 0
        assert k.log_twice("kit.levels") == 0
        log.setLevel(logging.DEBUG)
        assert k.log_twice("kit.levels") == 1
        log._cache[logging.DEBUG] = False  # the cache, changed behind the package's back, decides
        assert k.log_twice("kit.levels") == 0
        log._cache.clear()
        assert k.log_twice("kit.levels") == 1
        logging.disable(logging.DEBUG)
        assert k.log_twice("kit.levels") == 0
        logging.disable(logging.NOTSET)
        assert k.log_twice("kit.levels") == 1
        log.disabled = True
        assert k.log_twice("kit.levels") == 0
        log.disabled = False
        log.isEnabledFor = lambda level: False  # an override on the logger itself wins
        assert k.log_twice("kit.levels") == 0
    finally:
        logging.disable(logging.NOTSET)
        log.disabled = False
        log.__dict__.pop("isEnabledFor", None)
