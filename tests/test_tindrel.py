"""Error printing: one error record of the exception being handled, with its traceback."""
import logging
import sys
import threading
import traceback

import pytest

from corvane import _kit_testing as k
from corvane.error_printing import Tindrel

LOGGER = "corvane.error_printing.Tindrel"


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def records():
    """Records of the module's logger, captured at its own level (ERROR enabled)."""
    logger = logging.getLogger(LOGGER)
    handler = ListHandler()
    old_level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)
    logger.setLevel(old_level)


def raise_value_error():
    raise ValueError("x")


def only(records):
    assert len(records) == 1
    rec = records[0]
    assert rec.name == LOGGER and rec.levelno == logging.ERROR
    return rec


def test_module_binds_its_logger_and_host_modules():
    assert Tindrel.logger is logging.getLogger(LOGGER)
    assert (Tindrel.logging, Tindrel.sys, Tindrel.traceback) == (logging, sys, traceback)
    assert Tindrel.printExceptionWithStackTrace.__module__ == LOGGER


def test_inside_handler_logs_the_triple_and_the_traceback(records):
    try:
        raise_value_error()
    except ValueError as e:
        caught = e
        expected_tb = traceback.format_exc()
        assert Tindrel.printExceptionWithStackTrace() is None
    rec = only(records)
    # the format goes to logging unfilled, with the triple and the text as its two arguments
    assert rec.msg == "Exception: %s\nTraceback: %s"
    info, text = rec.args
    assert info[0] is ValueError and info[1] is caught and info[2] is caught.__traceback__
    assert text == expected_tb
    lines = rec.getMessage().split("\n")
    assert lines[0] == "Exception: " + str(info)
    assert lines[0].startswith("Exception: (<class 'ValueError'>, ValueError('x'), <traceback object at ")
    assert lines[1] == "Traceback: Traceback (most recent call last):"
    assert "raise_value_error" in rec.getMessage()
    assert lines[-2] == "ValueError: x" and lines[-1] == ""


def test_outside_any_handler_logs_nones(records):
    assert Tindrel.printExceptionWithStackTrace() is None
    rec = only(records)
    assert rec.args == ((None, None, None), "NoneType: None\n")
    assert rec.getMessage() == "Exception: (None, None, None)\nTraceback: NoneType: None\n"


def test_nested_handler_logs_the_innermost_with_its_chain(records):
    try:
        raise KeyError("outer")
    except KeyError:
        try:
            raise RuntimeError("inner")
        except RuntimeError as e:
            inner = e
            Tindrel.printExceptionWithStackTrace()
        # back in the outer handler: the outer exception is the one being handled again
        Tindrel.printExceptionWithStackTrace()
    first, second = records
    assert first.args[0][1] is inner
    text = first.args[1]
    assert "KeyError: 'outer'" in text and "During handling of the above exception" in text
    assert text.rstrip().endswith("RuntimeError: inner")
    assert second.args[0][0] is KeyError


def test_error_level_disabled_writes_nothing(records):
    logging.getLogger(LOGGER).setLevel(logging.CRITICAL)
    try:
        raise ValueError("quiet")
    except ValueError:
        assert Tindrel.printExceptionWithStackTrace() is None
    assert records == []


def test_arguments_are_refused():
    with pytest.raises(TypeError):
        Tindrel.printExceptionWithStackTrace("extra")
    with pytest.raises(TypeError):
        Tindrel.printExceptionWithStackTrace(exc=None)


def test_a_failing_handler_reaches_the_caller(records):
    class Exploding(logging.Handler):
        def handle(self, record):
            raise RuntimeError("handler broke")

    bad = Exploding()
    logging.getLogger(LOGGER).addHandler(bad)
    try:
        with pytest.raises(RuntimeError, match="handler broke"):
            try:
                raise ValueError("x")
            except ValueError:
                Tindrel.printExceptionWithStackTrace()
    finally:
        logging.getLogger(LOGGER).removeHandler(bad)


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    calls = []

    class FakeLogger:
        def error(self, *args):
            calls.append(args)

    monkeypatch.setattr(Tindrel, "logger", FakeLogger())
    monkeypatch.setattr(Tindrel, "traceback", type("T", (), {"format_exc": staticmethod(lambda: "TB")}))
    Tindrel.printExceptionWithStackTrace()
    assert calls == [("Exception: %s\nTraceback: %s", (None, None, None), "TB")]


def test_each_thread_logs_its_own_exception(records):
    barrier = threading.Barrier(8)

    def worker(i):
        try:
            raise ValueError(f"thread {i}")
        except ValueError:
            barrier.wait(timeout=10)
            Tindrel.printExceptionWithStackTrace()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len(records) == 8
    for rec in records:
        info, text = rec.args
        assert text.rstrip().endswith(f"ValueError: {info[1]}")
    assert sorted(str(r.args[0][1]) for r in records) == sorted(f"thread {i}" for i in range(8))


# ---------------------------------------------------------------- called from C++ handlers

def caught(exc_type, msg):
    try:
        raise exc_type(msg)
    except exc_type as e:
        return e


@pytest.mark.parametrize("outer", [None, "outer"], ids=["no-handler", "inside-handler"])
def test_cpp_caller_sets_the_handled_exception(records, outer):
    exc = caught(LookupError, "from C++")

    def call():
        k.call_handling(exc, Tindrel.printExceptionWithStackTrace)
        return sys.exc_info()[1]

    if outer is None:
        after = call()
        assert after is None
    else:
        try:
            raise KeyError(outer)
        except KeyError as handled:
            after = call()
            # the previously handled exception is handled again afterwards
            assert after is handled
    rec = only(records)
    info, text = rec.args
    assert info[1] is exc and info[2] is exc.__traceback__
    assert text.rstrip().endswith("LookupError: from C++")
    assert "caught" in text  # the frame the exception was raised in
