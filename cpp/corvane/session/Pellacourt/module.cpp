// Module assembly: imports, logger, the classes _UserStore and Pellacourt, and the helpers shared
// by the module's sources.
#include "pellacourt.hpp"

#include "passwords.hpp"

#include <string>

namespace pellacourt {
namespace {
const char* const kClassDoc =
    "Session-management server without a database.\n\n"
    "List it before WebSocketRPCServerProtocol in the application's bases, in place of Mardonel.\n"
    "Every connection gets its own user store (bcrypt hashes) and its own in-memory session\n"
    "storage, which serves its user lookups from that store: \"Mardonel.validateLogin\" logs the\n"
    "store's users in, and the RPCs \"Pellacourt.*\" register users, read and update the profile\n"
    "of the logged-in user and reset passwords by mail.\n\n"
    "Add users in the application's own constructor, after its call of the next constructor:\n"
    "add_user(username, plain_password, email, ...) or load_users_from_env() (CORVANE_USERS:\n"
    "comma-separated user:password:email entries). Users live as long as the connection.";

// The parts of the class, in class order: the constructor, the users and the two login hooks;
// the name check, registration and profile; password reset.
constexpr const char* kParts[] = {"server", "accounts", "reset"};

}  // namespace

kit::Assembly<Part>& members() {
    static kit::Assembly<Part> parts("corvane.session.Pellacourt");
    return parts;
}

namespace {
// The hashes of the CORVANE_USERS entries, made once per process: entry digest -> bcrypt hash
// text, oldest first, at most kEnvHashLimit of them. The digest is a keyed BLAKE2b of the entry
// under a key drawn when the process first loads users, so neither the map nor its keys give
// anything about a password outside this process, and no plain password is kept. Deliberately
// leaked: it lives as long as the process.
constexpr Py_ssize_t kEnvHashLimit = 256;
PyObject* g_env_hashes = nullptr;
PyObject* g_env_key = nullptr;

thread_local EnvEntryHash* t_env_entry = nullptr;

// The hash the process holds for the entry, or a null handle.
py::object cached_env_hash(py::handle digest) {
    if (!g_env_hashes) return py::object();
    PyObject* found = PyDict_GetItemWithError(g_env_hashes, digest.ptr());
    if (!found && PyErr_Occurred()) fail();
    return found ? borrow(found) : py::object();
}

void remember_env_hash(py::handle digest, py::handle hashed) {
    if (!g_env_hashes) g_env_hashes = kit::leak(py::dict());
    while (PyDict_GET_SIZE(g_env_hashes) >= kEnvHashLimit) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        if (!PyDict_Next(g_env_hashes, &pos, &k, &v)) break;
        py::object oldest = borrow(k);
        if (PyDict_DelItem(g_env_hashes, oldest.ptr()) < 0) fail();
    }
    if (PyDict_SetItem(g_env_hashes, digest.ptr(), hashed.ptr()) < 0) fail();
}
}  // namespace

EnvEntryHash::EnvEntryHash(py::handle username, py::handle password, py::handle email)
    : password_(password.ptr()), prev_(t_env_entry) {
    if (!g_env_key) g_env_key = kit::leak(call_method(sys_module("os"), literal("urandom"), {py::int_(32)}));
    // the entry as bytes (surrogates passed through: the digest must not fail where the hash
    // would refuse)
    py::str nul(std::string(1, '\0'));
    py::object entry = text({username, nul, password, nul, email});
    py::object raw = steal(PyUnicode_AsEncodedString(entry.ptr(), "utf-8", "surrogatepass"));
    py::object hasher = get_attr(sys_module("hashlib"), "blake2b")(raw, py::arg("key") = borrow(g_env_key),
                                                                  py::arg("digest_size") = 32);
    digest_ = call_method(hasher, literal("digest"));
    t_env_entry = this;
}

EnvEntryHash::~EnvEntryHash() { t_env_entry = prev_; }

py::object hash_for_store(py::handle password) {
    EnvEntryHash* entry = t_env_entry;
    if (!entry || entry->password_ != password.ptr() || !PyUnicode_Check(password.ptr()) ||
        !kit::has_utf8_form(password))
        return this_module.hash_password(password);
    if (py::object known = cached_env_hash(entry->digest_)) return known;
    py::object hashed = this_module.hash_password(password);
    remember_env_hash(entry->digest_, hashed);
    return hashed;
}

}  // namespace pellacourt

PYBIND11_MODULE(Pellacourt, m) {
    using namespace pellacourt;
    this_module.set(m);
    m.doc() = "In-memory session server: Pellacourt, a Mardonel with its own user store, and _UserStore.";

    // 1. What the module works with; a failed import fails the load.
    m.attr("Mardonel") = kit::import("corvane.session.Mardonel").attr("Mardonel");
    m.attr("InMemorySessionStorage") = kit::import("corvane.session.storage.memory").attr("InMemorySessionStorage");
    py::module_ boot = kit::import("corvane.websocket.corvane");
    m.attr("corvane_class") = boot.attr("corvane_class");
    m.attr("corvane_method") = boot.attr("corvane_method");
    m.attr("Tindrel") = kit::import("corvane.error_printing.Tindrel");
    m.attr("bcrypt") = kit::import("bcrypt");

    // 2. The module logger.
    m.attr("logger") = kit::get_logger(this_module.name());

    // 3. The user store.
    m.attr("_UserStore") = build_user_store(m);

    // 4. The class, each RPC method passed through corvane_method in class order, then
    //    corvane_class.
    kit::ClassBuilder cls(m, "Pellacourt", kClassDoc);
    members().assemble(kParts, cls);
    py::object built = cls.build(py::make_tuple(m.attr("Mardonel")));
    m.attr("Pellacourt") = m.attr("corvane_class")(built);
}
