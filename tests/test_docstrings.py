"""Every package and module, and every public class, constructor, method, function and decorator
of every module carries a docstring that help() and __doc__ show; the session RPCs' docstrings
are the help texts clients receive."""
import importlib
import inspect
import pkgutil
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


def walk(top):
    """(name, is_package) of the package `top` and of everything below it."""
    package = importlib.import_module(top)
    yield top, True
    for found in pkgutil.walk_packages(package.__path__, top + "."):
        yield found.name, found.ispkg


WALKED = [found for top in ("corvane", "pondrel") for found in walk(top)]


def test_the_list_names_every_public_module_and_every_package_is_documented():
    public = [name for name, is_package in WALKED if not is_package and "._" not in name]
    assert sorted(public) == sorted(MODULES)
    packages = [name for name, is_package in WALKED if is_package]
    assert {"corvane", "pondrel", "corvane.websocket", "corvane.session"} <= set(packages)
    assert [name for name in packages if not doc_text(importlib.import_module(name))] == []


def constructor_gaps(cls):
    """What help(cls) leaves unsaid about making an object of `cls`: the parameters of its own
    constructor that neither the constructor's nor the class's text names; for a class that has
    no constructor (Python's default text), "factory" unless the class text names one of its
    static or class methods as Class.method(...)."""
    init = vars(cls).get("__init__")
    if init is None:
        return []
    if getattr(init, "__doc__", None) == object.__init__.__doc__:
        named = re.findall(r"\b%s\.(\w+)\(" % cls.__name__, doc_text(cls))
        factories = [n for n in named if isinstance(vars(cls).get(n), (staticmethod, classmethod))]
        return [] if factories else ["factory"]
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    text = doc_text(init) + "\n" + doc_text(cls)
    return [p.name for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
            and not re.search(r"\b%s\b" % p.name, text)]


def public_classes():
    for module_name in MODULES:
        for name, value in vars(importlib.import_module(module_name)).items():
            if inspect.isclass(value) and not name.startswith("_") and value.__module__ == module_name:
                yield "%s.%s" % (module_name, name), value


def test_constructors_say_what_they_take():
    gaps = {name: constructor_gaps(cls) for name, cls in public_classes()}
    assert {name: gap for name, gap in gaps.items() if gap} == {}


def test_the_constructor_check_sees_what_is_left_unsaid():
    class Silent:
        """A thing."""

        def __init__(self, size, colour=None):
            pass

    class Said:
        """A thing of a `size`."""

        def __init__(self, size, *args, **kwargs):
            """:param colour: no such parameter, but said."""

    assert constructor_gaps(Silent) == ["size", "colour"]
    assert constructor_gaps(Said) == []
    from pondrel.Connection import Connection

    stripped = type("Connection", (), {"__init__": Connection.__init__, "__doc__": "Open one somehow.",
                                       "create": vars(Connection)["create"]})
    assert constructor_gaps(stripped) == ["factory"]
    assert constructor_gaps(Connection) == []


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
