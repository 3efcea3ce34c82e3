"""The session-management module and class: load, registry entries, class attributes, the
constructor's forms, registration on a connection and the hooks read from the object."""
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import corvane
from corvane.session import Mardonel as M
from corvane.websocket.corvane import PLUGINS

from apps.session_support import Client, collect_connections, memory_backend, run, session_app  # noqa: F401

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))

RPCS = [
    ("startSessionIfNotStarted", ["sessionid"]),
    ("getSessionId", []),
    ("getNewSessionId", []),
    ("isLoggedIn", ["sessionid"]),
    ("logOut", []),
    ("validateLogin", ["sessionid", "username", "password", "remember", "currentUrl", "afterLoginUrl"]),
    ("checkIfUsernameExists", ["username"]),
    ("registerLogin", ["sessionid", "username", "password", "first", "middle", "last", "email", "street", "city",
                       "country"]),
    ("registerLoginShort", ["sessionid", "username", "password", "email"]),
    ("forgotPassword", ["sessionid", "email"]),
    ("resetPassword", ["sessionid", "reset_password_request_code", "new_password", "repeat_password"]),
    ("getUserProfile", ["sessionid"]),
    ("updateUserProfile", ["sessionid", "first", "middle", "last", "email", "street", "city", "country", "zip",
                           "line2", "sm_img", "lg_img"]),
]


# ------------------------------------------------------------------------------------------------
# Module load
# ------------------------------------------------------------------------------------------------

def test_module_binds_its_collaborators_and_logger():
    from corvane.error_printing import Tindrel
    from corvane.session.Email import Email
    from corvane.session.Haldimer import Haldimer
    from corvane.session.storage.base import SessionStorageBackend
    from corvane.websocket import corvane as boot
    import bcrypt
    import shortuuid

    assert M.Email is Email and M.Haldimer is Haldimer and M.Tindrel is Tindrel
    assert M.SessionStorageBackend is SessionStorageBackend
    assert M.bcrypt is bcrypt and M.shortuuid is shortuuid
    assert (M.corvane_class, M.corvane_method) == (boot.corvane_class, boot.corvane_method)
    assert M.logger is logging.getLogger("corvane.session.Mardonel")


def load_in_subprocess(tmp_path, prelude, env_extra=None):
    """Import the module in a fresh interpreter (cwd: tmp_path) after `prelude`; print the
    environment variable MARDONEL_DOTENV as the module left it."""
    script = textwrap.dedent(prelude) + textwrap.dedent("""
        import os
        from corvane.session import Mardonel
        print("loaded", os.environ.get("MARDONEL_DOTENV"))
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("prelude, outcome", [
    # the dotenv file of the working directory reaches the environment
    ("", "loaded from-file"),
    # no dotenv library: the load goes on without it
    ("import sys; sys.modules['dotenv'] = None", "loaded None"),
    # a loader that raises ImportError is ignored too
    ("""
     import sys, types
     fake = types.ModuleType("dotenv")
     def load_dotenv(*a, **k):
         raise ImportError("no loader here")
     fake.load_dotenv = load_dotenv
     sys.modules["dotenv"] = fake
     """, "loaded None"),
    # any other failure of the loader fails the module load
    ("""
     import sys, types
     fake = types.ModuleType("dotenv")
     def load_dotenv(*a, **k):
         raise RuntimeError("broken dotenv file")
     fake.load_dotenv = load_dotenv
     sys.modules["dotenv"] = fake
     """, "RuntimeError: broken dotenv file"),
    # a dotenv library without the loader is an ImportError of the import, ignored as well
    ("import sys, types; sys.modules['dotenv'] = types.ModuleType('dotenv')", "loaded None"),
    # a collaborator that cannot be imported fails the load with its own error
    ("import sys; sys.modules['shortuuid'] = None",
     "ModuleNotFoundError: import of shortuuid halted; None in sys.modules"),
    # a collaborator module without the name taken from it fails as the import statement does
    ("import sys, types; sys.modules['corvane.session.Email'] = types.ModuleType('corvane.session.Email')",
     "ImportError: cannot import name 'Email' from 'corvane.session.Email'"),
], ids=["file", "no-library", "import-error", "other-error", "no-loader", "no-shortuuid", "no-email-class"])
def test_dotenv_is_loaded_once_at_module_load(tmp_path, prelude, outcome):
    (tmp_path / ".env").write_text("MARDONEL_DOTENV=from-file\n")
    done = load_in_subprocess(tmp_path, prelude)
    if outcome.startswith("loaded"):
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == outcome
    else:
        assert done.returncode != 0
        assert done.stderr.strip().splitlines()[-1] == outcome


def test_dotenv_loader_is_called_once_without_arguments(tmp_path):
    prelude = """
        import sys, types
        calls = []
        fake = types.ModuleType("dotenv")
        fake.load_dotenv = lambda *a, **k: calls.append((a, k))
        sys.modules["dotenv"] = fake
        import atexit
        atexit.register(lambda: print("calls", calls))
    """
    done = load_in_subprocess(tmp_path, prelude)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == "calls [((), {})]"


# ------------------------------------------------------------------------------------------------
# The class and its registry entries
# ------------------------------------------------------------------------------------------------

def test_thirteen_rpcs_are_recorded_with_python_signatures():
    entries = [(k, v) for k, v in PLUGINS.items() if k.startswith("Mardonel.")]
    assert [k for k, _ in entries] == ["Mardonel." + name for name, _ in RPCS]
    for (key, func), (name, params) in zip(entries, RPCS):
        spec = inspect.getfullargspec(func)
        assert spec.args == ["self"] + params, key
        assert (spec.varargs, spec.varkw, spec.defaults) == (None, None, None)
        assert func.__qualname__ == key and func.__module__ == "corvane.session.Mardonel"
        assert not inspect.iscoroutinefunction(func)
        # the class attribute is the decorator object around the same function
        assert type(M.Mardonel.__dict__[name]) is M.corvane_method
        assert M.Mardonel.__dict__[name].func is func


def test_mardonel_is_a_plain_python_class_with_its_defaults():
    cls = M.Mardonel
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__) == ("corvane.session.Mardonel", "Mardonel")
    assert "_authenticate_user" in cls.__doc__
    assert (cls.user, cls.password, cls.server, cls.port, cls.reset_password_email) == (None, None, None, 587, None)
    assert isinstance(cls.domain_name, str) and cls.domain_name
    assert cls._TOKEN_VALIDATED_KEY == "_corvane_token_validated"
    not_rpcs = ["set_email_config", "registerLoginInternal", "_authenticate_user", "_has_user_management",
                "_get_backend", "isCompanyCreated", "_consume_or_previously_validated", "_validate_login_mysql",
                "_validate_login_custom"]
    for name in not_rpcs:
        assert inspect.isfunction(cls.__dict__[name]) or callable(cls.__dict__[name]), name
        assert "Mardonel." + name not in PLUGINS
    assert inspect.getfullargspec(cls.registerLoginInternal).args == [
        "self", "conn", "sessionid", "username", "password", "first", "middle", "last", "email", "street", "city",
        "country"]
    assert inspect.getfullargspec(cls.set_email_config).args == [
        "self", "user", "password", "server", "port", "reset_password_email", "domain_name"]


def test_connection_registers_builtins_then_the_session_rpcs_without_login():
    App = session_app(name="GuardedApp", base=M.Mardonel)
    App = M.corvane_class(require_auth=True)(App)

    async def go():
        client = Client(App)
        library = await client.ret("getPythonFunctionLibrary")
        token = await client.ret("Mardonel.getNewSessionId")
        return client, library, token

    client, library, token = run(go())
    assert list(library.items()) == (
        [("getPythonFunctionLibrary", ["self"]), ("getPythonFunctionLibraryHelp", ["self"])]
        + [("Mardonel." + name, ["self"] + params) for name, params in RPCS])
    # no session RPC requires a login, whatever the application asks for its own methods
    assert isinstance(token, str) and len(token) == 64
    assert client.conn.Haldimer.getSessionId() is None


# ------------------------------------------------------------------------------------------------
# Constructor
# ------------------------------------------------------------------------------------------------

class RecordingHaldimer:
    made = []

    def __init__(self, *args, **kws):
        self.args, self.kws = args, kws
        self._backend = kws.get("storage_backend")
        RecordingHaldimer.made.append(self)


@pytest.fixture
def recording_haldimer(monkeypatch):
    RecordingHaldimer.made = []
    monkeypatch.setattr(M, "Haldimer", RecordingHaldimer)
    return RecordingHaldimer


@pytest.mark.parametrize("kws, expected", [
    ({}, ((), {"use_schema_name": "quintora"})),
    ({"use_schema_name": "other"}, ((), {"use_schema_name": "other"})),
    ({"db_config": {"host": "h"}}, (({"host": "h"},), {"use_schema_name": "quintora"})),
    ({"db_config": {}, "use_schema_name": "s2"}, (({},), {"use_schema_name": "s2"})),
    ({"storage_backend": "B"}, ((), {"storage_backend": "B"})),
    # a backend wins over a database configuration
    ({"storage_backend": "B", "db_config": {"host": "h"}, "use_schema_name": "x"}, ((), {"storage_backend": "B"})),
], ids=["default", "schema-only", "db", "empty-db", "backend", "backend-and-db"])
def test_constructor_forms_choose_the_session_object(recording_haldimer, kws, expected):
    # The constructor as the class defines it, reached through the subclass's order
    App = session_app(name="CtorApp", make_backend=None, __init__=lambda self: M.Mardonel.__init__(self, **kws))

    async def go():
        return Client(App).conn

    conn = run(go())
    last = recording_haldimer.made[-1]
    assert (last.args, last.kws) == expected
    assert conn.Haldimer is last
    assert (conn.user, conn.password, conn.server, conn.port) == (None, None, None, 587)
    assert {"user", "password", "server", "port", "Haldimer"} <= set(vars(conn))


@pytest.mark.parametrize("bad", [None, 5, b"quintora", type("S", (str,), {})("quintora")])
def test_constructor_refuses_a_schema_name_that_is_not_exactly_text(recording_haldimer, bad):
    App = session_app(name="BadSchemaApp", __init__=lambda self: M.Mardonel.__init__(self, use_schema_name=bad))

    async def go():
        Client(App)

    with pytest.raises(TypeError) as info:
        run(go())
    assert str(info.value) == ("Argument 'use_schema_name' has incorrect type (expected str, got %s)"
                               % type(bad).__name__)
    # refused before a session object is built by this run (the one made is the first run's)
    assert [h.kws for h in recording_haldimer.made] == [{"use_schema_name": "quintora"}]


def test_constructor_runs_again_and_the_last_run_decides_the_backend():
    chosen = memory_backend()
    App = session_app(lambda: chosen, name="TwiceApp")

    async def go():
        client = Client(App)
        return client.conn

    conn = run(go())
    assert conn.Haldimer._backend is chosen
    assert [k for k in conn.switcher if k.startswith("Mardonel.")] == ["Mardonel." + name for name, _ in RPCS]


def test_haldimer_failure_fails_the_construction(monkeypatch):
    def broken(*a, **k):
        raise ImportError("no MySQL access package")

    monkeypatch.setattr(M, "Haldimer", broken)
    App = session_app(name="BrokenApp")

    async def go():
        Client(App)

    with pytest.raises(ImportError, match="no MySQL access package"):
        run(go())


def test_a_global_the_module_lacks_is_a_name_error(monkeypatch):
    # read as Python code reads a module global: the module's dict, then the builtins
    monkeypatch.delattr(M, "Haldimer")
    with pytest.raises(NameError, match="^name 'Haldimer' is not defined$"):
        M.Mardonel()


# ------------------------------------------------------------------------------------------------
# Hooks and overrides
# ------------------------------------------------------------------------------------------------

def test_hooks_default_answers_and_type_checks():
    async def go():
        return Client(session_app(name="HookApp")).conn

    conn = run(go())
    assert conn.isCompanyCreated() is False
    assert conn._authenticate_user("ann", "pw") is False
    with pytest.raises(TypeError, match=r"Argument 'password' has incorrect type \(expected str, got NoneType\)"):
        conn._authenticate_user("ann", None)
    assert conn._get_backend() is conn.Haldimer._backend
    assert conn._has_user_management() is False
    conn.Haldimer._backend = None
    assert conn._has_user_management() is False and conn._get_backend() is None


@pytest.mark.parametrize("answer", [True, False, 1, "yes", None])
def test_user_management_answer_is_passed_on_as_it_comes(answer):
    class Backend:
        def supports_user_management(self):
            return answer

    async def go():
        return Client(session_app(Backend, name="AnswerApp")).conn

    assert run(go())._has_user_management() is answer


def test_hooks_and_rpcs_are_read_from_the_object_at_each_call():
    calls = []

    def isCompanyCreated(self):
        calls.append("company")
        return "acme"

    def startSessionIfNotStarted(self, sessionid):
        calls.append(("start", sessionid))
        M.Mardonel.startSessionIfNotStarted(self, sessionid)

    startSessionIfNotStarted.__qualname__ = "OverrideApp.startSessionIfNotStarted"
    App = session_app(name="OverrideApp", isCompanyCreated=isCompanyCreated,
                      startSessionIfNotStarted=M.corvane_method(startSessionIfNotStarted))

    async def go():
        client = Client(App)
        status = await client.ret("Mardonel.isLoggedIn", sessionid="t" * 64)
        # the subclass's own version is registered under its own name
        own = await client.ret("OverrideApp.startSessionIfNotStarted", sessionid="u" * 64)
        # an instance attribute counts as well
        client.conn.isCompanyCreated = lambda: "instance"
        again = await client.ret("Mardonel.isLoggedIn", sessionid="t" * 64)
        return status, own, again

    status, own, again = run(go())
    assert status["isCompanyCreated"] == "acme" and again["isCompanyCreated"] == "instance"
    assert own is None
    assert calls == [("start", "t" * 64), "company", ("start", "u" * 64), ("start", "t" * 64)]
