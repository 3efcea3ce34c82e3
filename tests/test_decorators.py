"""Decorators, the registry PLUGINS, class decoration, run / run_ssl in process, access decorators."""
import asyncio
import functools
import inspect
import logging
import ssl
import subprocess
import textwrap
import warnings

import pytest

from corvane.websocket import corvane as C
from corvane.websocket import rpc
from harness import SessionDouble, make_conn

PLUGINS = C.PLUGINS


def define(src, module="app_mod"):
    """Run `src` as the top level of a module named `module`, so that qualified names of its
    classes' methods are "Class.method" as in an application module."""
    ns = {
        "__name__": module,
        "corvane_method": C.corvane_method,
        "corvane_func": C.corvane_func,
        "corvane_class": C.corvane_class,
        "corvane_timeout": C.corvane_timeout,
        "corvane_public": C.corvane_public,
        "cpu_bound": C.cpu_bound,
        "Recorder": Recorder,
        "asyncio": asyncio,
        "rpc": rpc,
    }
    exec(textwrap.dedent(src), ns)
    return ns


class Recorder:
    """Connection stand-in: counts constructor runs and records every registration."""

    def __init__(self, *args, **kws):
        self.__dict__.setdefault("events", []).append(("base init", args, kws))
        self.registered = []

    def registerPythonFunctionForRPC(self, *args, **kws):
        self.events.append(("register", args[0]))
        self.registered.append((args, kws))

    def names(self):
        return [args[0] for args, _ in self.registered]


def debug_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.DEBUG]


# ------------------------------------------------------------------------------------------------
# Marks and the registry
# ------------------------------------------------------------------------------------------------

SENTINEL = object()


@pytest.mark.parametrize(
    "decorate, mark, expected",
    [
        (C.cpu_bound, "_cpu_bound", True),
        (C.corvane_public, "_corvane_public", True),
        (C.corvane_timeout(30), "_rpc_timeout", 30),
        (C.corvane_timeout(2.5), "_rpc_timeout", 2.5),
        (C.corvane_timeout(0), "_rpc_timeout", 0),
        (C.corvane_timeout(None), "_rpc_timeout", None),
        (C.corvane_timeout(SENTINEL), "_rpc_timeout", SENTINEL),
    ],
)
def test_mark_sets_attribute_returns_same_function_and_leaves_registry(decorate, mark, expected):
    def marked():
        pass

    before = dict(PLUGINS)
    assert decorate(marked) is marked
    value = getattr(marked, mark)
    assert value is expected or (value == expected and type(value) is type(expected))
    assert PLUGINS == before


@pytest.mark.parametrize("decorate", [C.cpu_bound, C.corvane_public, C.corvane_timeout(3)])
@pytest.mark.parametrize("target", [len, Recorder().registerPythonFunctionForRPC], ids=["builtin", "bound"])
def test_mark_on_object_without_attributes_raises_attribute_error(decorate, target):
    with pytest.raises(AttributeError):
        decorate(target)


def test_corvane_timeout_returns_closure_named_decorator():
    deco = C.corvane_timeout(7)
    assert deco.__name__ == "decorator"
    assert deco.__qualname__ == "corvane_timeout.<locals>.decorator"
    assert deco.__module__ == "corvane.websocket.corvane"
    with pytest.raises(TypeError):
        deco()
    with pytest.raises(TypeError):
        C.corvane_timeout()


def test_corvane_func_records_function_returns_it_and_binds_as_plain_method(caplog):
    caplog.set_level(logging.DEBUG)
    ns = define(
        """
        def helper(x):
            return x + 1
        helper = corvane_func(helper)

        class FuncHost:
            @corvane_func
            def twice(self, x):
                return 2 * x
        """
    )
    host_cls = ns["FuncHost"]
    plain = vars(host_cls)["twice"]
    assert PLUGINS["FuncHost.twice"] is plain
    assert PLUGINS["helper"] is ns["helper"]
    assert ns["helper"](1) == 2
    assert debug_lines(caplog) == ["helper", "helper", "FuncHost.twice", "twice"]

    caplog.clear()
    obj = host_cls()
    bound = obj.twice
    assert bound.__func__ is plain and bound.__self__ is obj
    assert bound(4) == 8
    assert debug_lines(caplog) == []


def test_corvane_method_records_function_as_decorated_and_binds_per_access(caplog):
    caplog.set_level(logging.DEBUG)
    ns = define(
        """
        class Keeper:
            def __init__(self, tag):
                self.tag = tag

            @corvane_method
            @corvane_timeout(30)
            def show(self, a, b=2):
                "shows"
                return (self.tag, a, b)
        """
    )
    keeper = ns["Keeper"]
    plain = PLUGINS["Keeper.show"]
    assert plain.__name__ == "show" and plain._rpc_timeout == 30
    through_class = keeper.show
    assert type(through_class) is C.corvane_method
    assert through_class.func is plain
    assert debug_lines(caplog)[-2:] == ["Keeper.show", "show"]

    caplog.clear()
    one, two = keeper("one"), keeper("two")
    m1, m2 = one.show, two.show
    assert type(m1) is C.corvane_method and m1 is not one.show
    assert m1.func.__self__ is one and m1.func.__func__ is plain
    assert m1(1) == ("one", 1, 2)
    assert m2(5, b=6) == ("two", 5, 6)
    assert keeper.show(one, 3, b=4) == ("one", 3, 4)
    # every access writes the two lines (bound methods report their function's names)
    assert debug_lines(caplog) == ["Keeper.show", "show"] * 4
    assert PLUGINS["Keeper.show"] is plain


def test_corvane_method_is_non_data_descriptor_and_passes_errors_through():
    ns = define(
        """
        class Shadowed:
            @corvane_method
            def fail(self, exc):
                raise exc
        """
    )
    obj = ns["Shadowed"]()
    err = KeyError("boom")
    with pytest.raises(KeyError) as info:
        obj.fail(err)
    assert info.value is err
    with pytest.raises(TypeError):
        obj.fail()
    obj.fail = "hidden"
    assert obj.fail == "hidden"
    m = obj.__class__.fail
    m.extra = 1  # decorator objects take attributes
    assert m.extra == 1


def test_mark_above_corvane_method_lands_on_decorator_object_only():
    ns = define(
        """
        class MarkSide:
            @corvane_timeout(9)
            @cpu_bound
            @corvane_method
            def above(self):
                pass

            @corvane_method
            @corvane_timeout(9)
            @cpu_bound
            def below(self):
                pass
        """
    )
    cls = ns["MarkSide"]
    assert not hasattr(PLUGINS["MarkSide.above"], "_rpc_timeout")
    assert not hasattr(PLUGINS["MarkSide.above"], "_cpu_bound")
    assert vars(cls)["above"]._rpc_timeout == 9
    assert PLUGINS["MarkSide.below"]._rpc_timeout == 9
    assert PLUGINS["MarkSide.below"]._cpu_bound is True


def test_keys_are_qualified_names_nested_and_module_level():
    ns = define(
        """
        class Outer:
            class Inner:
                @corvane_method
                def deep(self):
                    return "deep"

        @corvane_func
        def Loose(x):
            return x
        """
    )
    assert PLUGINS["Outer.Inner.deep"] is vars(ns["Outer"].Inner)["deep"].func
    assert PLUGINS["Loose"] is ns["Loose"]


@pytest.mark.parametrize("decorate", [C.corvane_func, C.corvane_method], ids=["func", "method"])
def test_object_without_names_fails_before_entering_registry(decorate, caplog):
    caplog.set_level(logging.DEBUG)
    before = list(PLUGINS.items())
    with pytest.raises(AttributeError):
        decorate(functools.partial(print))  # neither __qualname__ nor __name__

    class QualOnly:
        __slots__ = ("__qualname__",)

    half = QualOnly()
    half.__qualname__ = "Half.only"
    with pytest.raises(AttributeError):
        decorate(half)
    assert list(PLUGINS.items()) == before
    assert debug_lines(caplog) == ["Half.only"]


def test_same_key_from_two_modules_replaces_value_in_place():
    src = """
        class Twin(Recorder):
            @corvane_method
            def who(self):
                return "%s"
        class AfterTwin%s:
            @corvane_method
            def x(self):
                pass
        """
    first = define(src % ("first", 1), module="mod_one")
    keys = list(PLUGINS)
    second = define(src % ("second", 2), module="mod_two")
    assert list(PLUGINS) == keys + ["AfterTwin2.x"]
    assert PLUGINS["Twin.who"] is vars(second["Twin"])["who"].func
    for ns in (first, second):
        obj = C.corvane_class(ns["Twin"])()
        assert [args[1]() for args, _ in obj.registered] == ["second"]


# ------------------------------------------------------------------------------------------------
# Class decoration and per-connection registration
# ------------------------------------------------------------------------------------------------

FORMS = {
    "bare": lambda cls: C.corvane_class(cls),
    "keyword": lambda cls: C.corvane_class(original_class=cls),
    "empty parens": lambda cls: C.corvane_class()(cls),
    "require_auth": lambda cls: C.corvane_class(require_auth=True)(cls),
    "require_auth direct": lambda cls: C.corvane_class(cls, require_auth=True),
    "require_auth zero": lambda cls: C.corvane_class(require_auth=0)(cls),
}


@pytest.mark.parametrize("form", FORMS)
def test_class_decoration_forms_register_with_their_auth_setting(form):
    ns = define(
        """
        class Formed(Recorder):
            @corvane_method
            def closed(self):
                pass

            @corvane_method
            @corvane_public
            def open(self):
                pass
        """
    )
    cls = ns["Formed"]
    assert FORMS[form](cls) is cls
    obj = cls()
    got = {args[0]: kws for args, kws in obj.registered}
    auth = form.startswith("require_auth") and form != "require_auth zero"
    assert got["Formed.closed"] == {"cpu_bound": False, "requires_auth": auth}
    assert got["Formed.open"] == {"cpu_bound": False, "requires_auth": False}
    if form == "require_auth zero":
        # a false require_auth is passed on as the object given
        assert all(type(k["requires_auth"]) is int for k in got.values())


def test_partial_form_looks_up_corvane_class_and_fixes_keyword():
    p = C.corvane_class(require_auth="yes")
    assert isinstance(p, functools.partial)
    assert p.func is C.corvane_class and p.args == () and p.keywords == {"require_auth": "yes"}
    with pytest.raises(TypeError):
        C.corvane_class(None, True)  # require_auth is keyword only


def test_registration_walk_order_names_binding_and_marks(caplog):
    ns = define(
        """
        class Walker(Recorder):
            @corvane_method
            async def first(self, a):
                return a

            @corvane_func
            def second(self):
                return self

            @corvane_method
            @cpu_bound
            def third(self):
                pass

            class Nested:
                @corvane_method
                def fourth(self):
                    return self

        class Other(Recorder):
            @corvane_method
            def elsewhere(self):
                pass

        @corvane_func
        def Walker(self):
            return "module-level, same name as the class"
        """
    )
    module_level = ns["Walker"]
    ns = define(
        """
        class Walker(Recorder):
            pass
        """,
        module="walker_host",
    )
    cls = C.corvane_class(ns["Walker"])
    caplog.set_level(logging.DEBUG)
    obj = cls()
    expected = [k for k in PLUGINS if k.split(".")[0] == "Walker"]
    assert obj.names() == expected
    assert set(expected) >= {"Walker.first", "Walker.second", "Walker.third", "Walker.Nested.fourth", "Walker"}
    assert expected.index("Walker.first") < expected.index("Walker.second") < expected.index("Walker.third")
    for args, kws in obj.registered:
        value = PLUGINS[args[0]]
        assert args[1].__self__ is obj and args[1].__func__ is value
        assert kws["cpu_bound"] is (args[0] == "Walker.third")
    assert PLUGINS["Walker"] is module_level
    lines = debug_lines(caplog)
    for key in expected:
        assert "%s %s %s" % (key, PLUGINS[key], type(PLUGINS[key])) in lines
    assert not any("bound method" in line for line in lines)


def test_constructor_order_with_own_constructor_and_mixin():
    ns = define(
        """
        @corvane_class
        class Mixin:
            def __init__(self, *args, **kws):
                self.events.append(("mixin init", args, kws))

            @corvane_method
            def mixed(self):
                pass

        class Base(Recorder):
            pass

        @corvane_class(require_auth=True)
        class App(Mixin, Base):
            def __init__(self, flag=None):
                super().__init__(db=flag)
                self.events.append(("app init", flag))

            @corvane_method
            def own(self):
                pass
        """
    )
    obj = ns["App"]("x")
    assert obj.events == [
        ("base init", (), {}),            # wrapper of App: next constructor after App (Mixin's wrapper)
        ("mixin init", (), {}),           # ... whose kept constructor runs without arguments
        ("register", "Mixin.mixed"),
        ("base init", (), {}),            # App's own constructor calls Mixin's wrapper again
        ("mixin init", (), {"db": "x"}),
        ("register", "Mixin.mixed"),
        ("app init", "x"),
        ("register", "App.own"),
    ]
    auth = {args[0]: kws["requires_auth"] for args, kws in obj.registered}
    assert auth == {"Mixin.mixed": False, "App.own": True}


def test_constructor_wrapper_failures_and_registry_change():
    ns = define(
        """
        class NoRegistry:
            @corvane_method
            def needs(self):
                pass

        class Unmatched:
            pass
        """
    )
    with pytest.raises(AttributeError):
        C.corvane_class(ns["NoRegistry"])()
    assert isinstance(C.corvane_class(ns["Unmatched"])(), ns["Unmatched"])

    class Growing(Recorder):
        def registerPythonFunctionForRPC(self, *args, **kws):
            PLUGINS["Growing_added_during_walk"] = print

    PLUGINS["Growing.x"] = lambda self: None
    try:
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            C.corvane_class(Growing)()
    finally:
        del PLUGINS["Growing.x"], PLUGINS["Growing_added_during_walk"]


def test_registration_on_real_connection_reads_marks(loop):
    ns = define(
        """
        class RealApp(WebSocketRPCServerProtocol):
            def __init__(self):
                super().__init__()
                self.rpc_default_timeout = 99

            @corvane_method
            @corvane_timeout(0.5)
            async def timed(self, session_id, x):
                return x

            @corvane_timeout(0.5)
            @corvane_method
            def untimed(self):
                pass

            @corvane_method
            @corvane_public
            def public(self):
                pass
        """.replace("WebSocketRPCServerProtocol", "rpc.WebSocketRPCServerProtocol")
    )
    ns_rpc = ns["RealApp"]
    C.corvane_class(require_auth=True)(ns_rpc)
    a, b = make_conn(ns_rpc), make_conn(ns_rpc)
    assert list(a.switcher) == [
        "getPythonFunctionLibrary", "getPythonFunctionLibraryHelp",
        "RealApp.timed", "RealApp.untimed", "RealApp.public",
    ]
    timed = a.switcher["RealApp.timed"]
    assert (timed.is_coro, timed.wants_session_id, timed.timeout, timed.requires_auth) == (True, True, 0.5, True)
    assert a.switcher["RealApp.untimed"].timeout is None
    assert a.switcher["RealApp.public"].requires_auth is False
    assert a.switcher["getPythonFunctionLibrary"].requires_auth is False
    assert a.switcher["RealApp.timed"].func.__self__ is a
    assert b.switcher["RealApp.timed"].func.__self__ is b
    assert a.rpc_default_timeout == 99

    # no constructor of its own: the kept constructor is the protocol's, run a second time
    bare = C.corvane_class(type("RealApp", (rpc.WebSocketRPCServerProtocol,), {}))
    c = make_conn(bare)
    assert list(c.switcher)[2:] == ["RealApp.timed", "RealApp.untimed", "RealApp.public"]
    assert c.switcher["RealApp.timed"].requires_auth is False
    assert c.rpc_default_timeout is None


# ------------------------------------------------------------------------------------------------
# run / run_ssl in process, with a factory double
# ------------------------------------------------------------------------------------------------

class FactoryDouble:
    """Records what run does to its factory; stops (or breaks) the loop once it runs."""

    made = []
    then = "stop"

    def __init__(self, url):
        self.url = url
        self.options = []
        FactoryDouble.made.append(self)
        self.loop_at_build = asyncio.get_event_loop()
        self.loop_at_build.call_soon(self.when_serving)

    def when_serving(self, armed=False):
        # Act once run_forever runs: one turn after the last task of the server's start is done
        # (the turn in which run_until_complete stops the loop).
        if not armed or asyncio.all_tasks(self.loop_at_build):
            self.loop_at_build.call_soon(self.when_serving, not asyncio.all_tasks(self.loop_at_build))
            return
        {"stop": self.loop_at_build.stop, "interrupt": self.interrupt, "exit": self.exit}[self.then]()

    def interrupt(self):
        raise KeyboardInterrupt

    def exit(self):
        raise SystemExit(3)

    def setProtocolOptions(self, **kws):
        if "fail" in kws.get("allowedOrigins", ()):
            raise ValueError("refused option")
        self.options.append(kws)

    def __call__(self):
        raise AssertionError("no connection expected")


@pytest.fixture
def served(caplog):
    ns = define(
        """
        class Served(Recorder):
            pass
        """
    )
    cls = C.corvane_class(ns["Served"])
    FactoryDouble.made = []
    FactoryDouble.then = "stop"
    caplog.set_level(logging.INFO)
    yield cls
    asyncio.set_event_loop(None)


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.INFO]


DEFAULT_ROWS = {
    "origins": {"allowNullOrigin": True},
    "size": {"maxMessagePayloadSize": 16777216, "maxFramePayloadSize": 16777216},
    "accept": {"perMessageCompressionAccept": C.accept},
    "ping": {"autoPingInterval": 20, "autoPingTimeout": 10},
}


@pytest.mark.parametrize(
    "kws, rows",
    [
        ({}, ["origins", "size", "accept", "ping"]),
        ({"allowed_origins": []}, ["origins", "size", "accept", "ping"]),
        ({"allowed_origins": ["https://a.test"]}, [{"allowedOrigins": ["https://a.test"], "allowNullOrigin": False},
                                                   "size", "accept", "ping"]),
        ({"max_message_size": 0, "keepalive_interval": None}, ["origins", "accept"]),
        ({"max_message_size": 1024, "keepalive_interval": 5, "keepalive_timeout": 2},
         ["origins", {"maxMessagePayloadSize": 1024, "maxFramePayloadSize": 1024}, "accept",
          {"autoPingInterval": 5, "autoPingTimeout": 2}]),
    ],
)
def test_run_sets_options_url_protocol_and_logs(served, caplog, kws, rows):
    assert served().run("127.0.0.1", 0, FactoryDouble, **kws) is None
    factory, = FactoryDouble.made
    assert factory.url == "ws://127.0.0.1:0"
    assert factory.options == [DEFAULT_ROWS[r] if isinstance(r, str) else r for r in rows]
    assert factory.protocol is served
    assert factory.loop is factory.loop_at_build and factory.loop.is_closed()
    assert info_lines(caplog) == ["Server starting on ws://127.0.0.1:0", "Server shutdown complete."]


def test_run_serves_decorated_class_whatever_self_is(served):
    sub = type("Sub", (served,), {})
    sub().run("127.0.0.1", 0, ServerFactory=FactoryDouble)
    served.run(None, "127.0.0.1", 0, FactoryDouble)
    assert [f.protocol for f in FactoryDouble.made] == [served, served]


@pytest.mark.parametrize(
    "then, raised, lines",
    [
        ("interrupt", None, ["Server shutdown initiated...", "Server shutdown complete."]),
        ("exit", SystemExit, ["Server shutdown complete."]),
    ],
)
def test_run_shutdown_on_interrupt_and_on_escaping_exception(served, caplog, then, raised, lines):
    FactoryDouble.then = then
    if raised:
        with pytest.raises(raised):
            served.run(None, "127.0.0.1", 0, FactoryDouble)
    else:
        assert served.run(None, "127.0.0.1", 0, FactoryDouble) is None
    assert info_lines(caplog)[1:] == lines
    assert FactoryDouble.made[0].loop.is_closed()


def test_run_failure_before_serving_leaves_at_once(served, caplog):
    with pytest.raises(ValueError, match="refused option"):
        served.run(None, "127.0.0.1", 0, FactoryDouble, allowed_origins=["fail"])
    assert info_lines(caplog) == []
    loop = FactoryDouble.made[0].loop
    assert loop is asyncio.get_event_loop_policy().get_event_loop() and not loop.is_closed()
    loop.close()


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    key, cert = d / "key.pem", d / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)
    return str(key), str(cert)


def test_run_ssl_context_options_and_url(served, caplog, tls_files, monkeypatch):
    contexts = []
    real_new_loop = asyncio.new_event_loop

    def new_loop():
        loop = real_new_loop()
        create_server = loop.create_server

        def recording_create_server(*args, **kws):
            contexts.append(kws["ssl"])
            return create_server(*args, **kws)

        loop.create_server = recording_create_server
        return loop

    monkeypatch.setattr(asyncio, "new_event_loop", new_loop)
    key, cert = tls_files
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # ssl.PROTOCOL_TLS and the option flags
        served.run_ssl(None, "127.0.0.1", 0, key, cert, FactoryDouble, keepalive_interval=0)
    ctx, = contexts
    assert ctx.protocol == ssl.PROTOCOL_TLS
    assert ctx.options & ssl.OP_NO_TLSv1 and ctx.options & ssl.OP_NO_TLSv1_1
    factory, = FactoryDouble.made
    assert factory.url == "wss://127.0.0.1:0"
    assert factory.options == [
        {"requireMaskedClientFrames": True}, {"autoFragmentSize": 65536},
        DEFAULT_ROWS["origins"], DEFAULT_ROWS["size"],
    ]
    assert info_lines(caplog) == ["Server starting on wss://127.0.0.1:0", "Server shutdown complete."]


def test_run_ssl_bad_files_fail_before_any_loop(served, caplog, tls_files, tmp_path):
    key, cert = tls_files
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(FileNotFoundError):
            served.run_ssl(None, "127.0.0.1", 0, key, str(tmp_path / "missing.pem"), FactoryDouble)
        with pytest.raises(ssl.SSLError):
            served.run_ssl(None, "127.0.0.1", 0, cert, cert, FactoryDouble)  # a certificate is no key
    assert FactoryDouble.made == [] and info_lines(caplog) == []


def test_run_methods_bind_like_functions(served):
    obj = served()
    for name, params in [
        ("run", ["self", "ip", "port", "ServerFactory", "max_message_size", "allowed_origins",
                 "keepalive_interval", "keepalive_timeout"]),
        ("run_ssl", ["self", "ip", "port", "private_pem_file", "fullchain_pem_file", "ServerFactory",
                     "max_message_size", "allowed_origins", "keepalive_interval", "keepalive_timeout"]),
    ]:
        fn = vars(served)[name]
        assert getattr(served, name) is fn
        assert getattr(obj, name).__self__ is obj and getattr(obj, name).__func__ is fn
        spec = inspect.getfullargspec(fn)
        assert spec.args == params
        assert spec.defaults == (None, 16777216, None, 20, 10)


# ------------------------------------------------------------------------------------------------
# Compression accept functions and the Safari factory
# ------------------------------------------------------------------------------------------------

def test_accept_functions_take_first_deflate_offer():
    from autobahn.websocket.compress import (PerMessageBzip2Offer, PerMessageDeflateOffer,
                                             PerMessageDeflateOfferAccept)
    first, second = PerMessageDeflateOffer(), PerMessageDeflateOffer(request_no_context_takeover=True)
    for accept in (C.accept, C.accept_offer):
        got = accept([PerMessageBzip2Offer(), first, second])
        assert isinstance(got, PerMessageDeflateOfferAccept) and got.offer is first
        assert accept(iter([second])).offer is second
        assert accept([]) is None and accept([PerMessageBzip2Offer(), "x"]) is None

    loop = asyncio.new_event_loop()
    factory = C.SafariEnabledServerFactory("ws://127.0.0.1:1", loop=loop)
    loop.close()
    offers = factory.get_compression_offers()
    assert len(offers) == 1 and type(offers[0]) is PerMessageDeflateOffer
    assert factory.get_compression_offers() is not offers
    assert factory.accept_compression_offer(first).offer is first
    assert factory.accept_compression_offer(PerMessageBzip2Offer()) is None


# ------------------------------------------------------------------------------------------------
# Access decorators
# ------------------------------------------------------------------------------------------------

class CountingSession(SessionDouble):
    def __init__(self, *args, **kws):
        super().__init__(*args, **kws)
        self.asked = []

    def isPermittedToPerform(self, action):
        self.asked.append(action)
        return super().isPermittedToPerform(action)


class Guarded:
    def __init__(self, session):
        self.Haldimer = session
        self.calls = []

    def act(self, a, *rest, k=None, **more):
        "acts"
        self.calls.append((a, rest, k, more))
        return {"a": a}


class DerivedGuarded(Guarded):
    pass


NO_SESSION = "DerivedGuarded doesn't support Session Management! Please derive DerivedGuarded from Mardonel."

ACCESS_CASES = [
    # decorate, session, refusal text (None: the call goes through), asked isPermittedToPerform
    (C.corvane_login_required, None, NO_SESSION, []),
    (C.corvane_login_required, CountingSession(False), "Access denied!", []),
    (C.corvane_login_required, CountingSession(True), None, []),
    (C.corvane_permitted_to("edit"), None, NO_SESSION, []),
    (C.corvane_permitted_to("edit"), CountingSession(False, True), "Not logged in!", []),
    (C.corvane_permitted_to("edit"), CountingSession(True, False), "You are not allowed to edit", ["edit"]),
    (C.corvane_permitted_to("edit"), CountingSession(True, True), None, ["edit"]),
]


@pytest.mark.parametrize("decorate, session, refusal, asked", ACCESS_CASES)
def test_access_decorators_check_session_each_call(decorate, session, refusal, asked):
    if session is not None:
        session.asked.clear()
    obj = DerivedGuarded(session)
    guarded = decorate(obj.act)
    if refusal is None:
        assert guarded(1, 2, k=3, z=4) == {"a": 1}
        assert obj.calls == [(1, (2,), 3, {"z": 4})]
    else:
        with pytest.raises(Exception) as info:
            guarded(1)
        assert type(info.value) is Exception and str(info.value) == refusal
        assert obj.calls == []
    if session is not None:
        assert session.asked == asked


def test_access_wrappers_carry_metadata_and_read_session_afresh():
    obj = Guarded(None)
    for guarded, inner_name in [
        (C.corvane_login_required(obj.act), "wrapper_login_required"),
        (C.corvane_permitted_to("edit")(obj.act), "wrapper_permitted_to"),
    ]:
        assert (guarded.__name__, guarded.__qualname__, guarded.__doc__) == ("act", "Guarded.act", "acts")
        assert guarded.__wrapped__ == obj.act
        obj.Haldimer = None
        with pytest.raises(Exception, match="doesn't support Session Management"):
            guarded(0)
        obj.Haldimer = SessionDouble(True, True)
        assert guarded(0) == {"a": 0}
    assert C.corvane_permitted_to("x").__name__ == "decorator_permitted_to"


def test_access_failures_of_the_language_pass_through():
    def unbound(x):
        return x

    class NoSessionAttr:
        def act(self):
            return 1

    for decorate in (C.corvane_login_required, C.corvane_permitted_to("edit")):
        with pytest.raises(AttributeError):
            decorate(unbound)(1)
        with pytest.raises(AttributeError):
            decorate(NoSessionAttr().act)()
    with pytest.raises(TypeError):
        C.corvane_permitted_to(5)(Guarded(SessionDouble(True, True)).act)(1)

    class Failing(SessionDouble):
        def isLoggedIn(self):
            raise LookupError("store down")

    with pytest.raises(LookupError, match="store down"):
        C.corvane_login_required(Guarded(Failing()).act)(1)
