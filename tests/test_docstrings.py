"""Every public class, method, function and decorator of every module carries a docstring that
help() and __doc__ show; the session RPCs' docstrings are the help texts clients receive."""
import importlib
import inspect
import pydoc
import re

import pytest

from apps.session_support import Client, memory_backend, run, session_app
from apps.users_support import users_app

MODULES = [
    "corvane.websocket.rpc",
    "corvane.websocket.corvane",
    "corvane.websocket.Brenvik",
    "corvane.websocket.zhelpers",
    "corvane.session.Haldimer",
    "corvane.session.Mardonel",
    "corvane.session.Pellacourt",
    "corvane.session.Email",
    "corvane.session.Varnholt",
    "corvane.session.storage.base",
    "corvane.session.storage.memory",
    "corvane.session.storage.mysql",
    "corvane.error_printing.Tindrel",
    "pondrel.Connection",
    "pondrel.Access",
]

# pybind11 puts the signature first ("name(self: T, ...) -> R"); that alone documents nothing.
SIGNATURE_LINE = re.compile(r"^\w+\([^()]*\)( -> [\w.\[\], ]+)?$")


def doc_text(obj):
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return ""
    lines = doc.strip().splitlines()
    while lines and SIGNATURE_LINE.match(lines[0].strip()):
        lines.pop(0)
    return "\n".join(lines).strip()


def documented_members(cls):
    """(name, object whose __doc__ help() shows) for the public callables of the class's own body."""
    for name, raw in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(raw, (staticmethod, classmethod)):
            yield name, raw.__func__
        elif isinstance(raw, property) or callable(raw) or inspect.isclass(raw):
            yield name, raw


def undocumented(module_name):
    module = importlib.import_module(module_name)
    missing = [] if doc_text(module) else ["(module)"]
    for name, value in vars(module).items():
        # data, modules and what the module imports from elsewhere are not its own API
        if name.startswith("_") or inspect.ismodule(value) or getattr(value, "__module__", None) != module_name:
            continue
        if not (callable(value) or inspect.isclass(value)):
            continue
        if not doc_text(value):
            missing.append(name)
        if inspect.isclass(value):
            missing += [f"{name}.{member}" for member, obj in documented_members(value) if not doc_text(obj)]
    return missing


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_name_has_a_docstring(module_name):
    assert undocumented(module_name) == []


def test_the_walk_sees_a_missing_docstring():
    # the check itself: an undocumented method and a signature-only text count as missing
    class Probe:
        def bare(self):
            pass

        def signature_only(self):
            pass

        signature_only.__doc__ = "signature_only(self: Probe) -> None\n"

        def fine(self):
            """Does its work."""

    assert sorted(m for m, obj in documented_members(Probe) if not doc_text(obj)) == ["bare", "signature_only"]


def test_decorated_rpc_methods_show_their_own_docstring_in_help():
    from corvane.session.Mardonel import Mardonel
    from corvane.websocket.corvane import corvane_method

    class Host:
        @corvane_method
        def documented(self):
            """Answers the question."""

        @corvane_method
        def bare(self):
            pass

    # the decorator object in the class body, and what an attribute access gives
    assert vars(Host)["documented"].__doc__ == "Answers the question."
    assert Host.documented.__doc__ == Host().documented.__doc__ == "Answers the question."
    assert Host.bare.__doc__ is None  # not the decorator class's own text
    assert corvane_method.__doc__ and corvane_method.__doc__ != Host.documented.__doc__
    page = pydoc.render_doc(Mardonel, renderer=pydoc.plaintext)
    assert "Issue a new one-time session token" in page and ":param afterLoginUrl:" in page


def test_callables_made_by_the_decorators_are_documented():
    from corvane.websocket.corvane import corvane_class, corvane_permitted_to, corvane_timeout
    from corvane.websocket.rpc import WebSocketRPCServerProtocol

    served = corvane_class(type("DocServed", (WebSocketRPCServerProtocol,), {}))
    made = {
        "corvane_timeout(5)": corvane_timeout(5),
        "corvane_permitted_to('x')": corvane_permitted_to("x"),
        "run": served.run,
        "run_ssl": served.run_ssl,
    }
    assert [name for name, fn in made.items() if not doc_text(fn)] == []
    assert ":param private_pem_file:" in served.run_ssl.__doc__


@pytest.mark.parametrize("prefix, make_app", [
    ("Mardonel.", lambda: session_app(memory_backend, name="DocSessionApp")),
    ("Pellacourt.", lambda: users_app("DocUsersApp")),
])
def test_session_rpc_help_texts_describe_arguments_and_result(prefix, make_app):
    app = make_app()

    async def library():
        conn = Client(app).conn
        return conn.getPythonFunctionLibrary(), conn.getPythonFunctionLibraryHelp()

    signatures, helps = run(library())
    names = [name for name in signatures if name.startswith(prefix)]
    assert len(names) >= 7
    for name in names:
        text = helps[name]
        assert isinstance(text, str) and text.strip(), name
        assert ":return:" in text, name
        # every argument a client passes is explained
        assert [a for a in signatures[name][1:] if f":param {a}:" not in text] == [], name
