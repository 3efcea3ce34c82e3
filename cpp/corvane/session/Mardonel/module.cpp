// Module assembly: imports, logger, the dotenv load, the class Mardonel and the helpers shared by
// the module's sources.
#include "mardonel.hpp"

#include "module_home.hpp"

namespace mardonel {

kit::Assembly<Part>& members() {
    static kit::Assembly<Part> parts("corvane.session.Mardonel");
    return parts;
}

py::object one_hour_from_now() {
    py::object dt = this_module.global("datetime");
    py::object now = call_method(get_attr(dt, "datetime"), literal("now"));
    py::object hour = get_attr(dt, "timedelta")(py::arg("hours") = 1);
    return steal(PyNumber_Add(now.ptr(), hour.ptr()));
}

namespace {

const char* const kClassDoc =
    "Session-management mixin for WebSocketRPCServerProtocol connections.\n\n"
    "List it before WebSocketRPCServerProtocol in the application's bases. Every connection gets\n"
    "a session object (the attribute Haldimer) and the RPCs \"Mardonel.*\": one-time session\n"
    "tokens, session start, login state, logout, login behind the token gate, registration,\n"
    "password reset by mail and profiles.\n\n"
    "Storage: pass db_config (and use_schema_name) for MySQL, or storage_backend for a backend\n"
    "object; by default the session object keeps its sessions in memory. A backend without user\n"
    "management (such as the in-memory default) answers the registration and reset RPCs with\n"
    "their refusals; an application without a database then overrides _authenticate_user(username,\n"
    "password) to accept logins, or uses Pellacourt for in-memory user management.\n\n"
    "Mail settings for password reset come from set_email_config(), called in the application's\n"
    "own constructor.";

// The parts of the class, in class order: the constructor, the session RPCs and the hooks;
// validateLogin and the token gate; registration, reset, mail settings and profile.
constexpr const char* kParts[] = {"session", "login", "accounts"};

void init_module(py::module_& m) {
    this_module.set(m);
    m.doc() = "Session-management server: the mixin Mardonel and its session RPCs.";

    // 1. What the module works with; a failed import fails the load.
    m.attr("datetime") = kit::import("datetime");
    m.attr("os") = kit::import("os");
    m.attr("logging") = kit::import("logging");
    m.attr("bcrypt") = kit::import("bcrypt");
    m.attr("shortuuid") = kit::import("shortuuid");
    m.attr("Email") = kit::import_from("corvane.session.Email", "Email");
    m.attr("Haldimer") = kit::import_from("corvane.session.Haldimer", "Haldimer");
    m.attr("SessionStorageBackend") = kit::import_from("corvane.session.storage.base", "SessionStorageBackend");
    m.attr("Tindrel") = kit::import("corvane.error_printing.Tindrel");
    m.attr("corvane_class") = kit::import_from("corvane.websocket.corvane", "corvane_class");
    m.attr("corvane_method") = kit::import_from("corvane.websocket.corvane", "corvane_method");
    m.attr("corvane_func") = kit::import_from("corvane.websocket.corvane", "corvane_func");

    // 2. The module logger.
    m.attr("logger") = kit::get_logger(this_module.name());

    // 3. The dotenv file, loaded once into the environment when the loader is available.
    try {
        py::object load_dotenv = kit::import_from("dotenv", "load_dotenv");
        load_dotenv();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    // 4. The class, each RPC method passed through corvane_method, then corvane_class.
    kit::ClassBuilder cls(m, "Mardonel", kClassDoc);
    members().assemble(kParts, cls);
    cls.attr("user", py::none());
    cls.attr("password", py::none());
    cls.attr("server", py::none());
    cls.attr("port", py::int_(587));
    cls.attr("reset_password_email", py::none());
    cls.attr("domain_name", py::str("https://localhost"));
    cls.attr("_TOKEN_VALIDATED_KEY", py::str("_corvane_token_validated"));
    py::object built = cls.build(py::make_tuple(kit::import("builtins").attr("object")));
    m.attr("Mardonel") = m.attr("corvane_class")(built);
}

}  // namespace
}  // namespace mardonel

// The module's own entry: a failure while loading (a missing collaborator, a dotenv loader that
// fails otherwise than with ImportError) ends the import with that error itself.
extern "C" PYBIND11_EXPORT PyObject* PyInit_Mardonel() {
    static PyModuleDef def;
    return kit::module_entry("Mardonel", def, mardonel::init_module);
}
