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
// The hashes of the CORVANE_USERS entries of the value loaded last: entry digest -> bcrypt hash
// text. The digest is a keyed BLAKE2b of the entry under a key drawn when the process first loads
// users, so neither the map nor its keys give anything about a password outside this process, and
// no plain password is kept. Deliberately leaked: they live as long as the process.
PyObject* g_env_hashes = nullptr;
PyObject* g_env_key = nullptr;

thread_local EnvEntryHash* t_env_entry = nullptr;

// The hash the process holds for the entry, or a null handle.
py::object held_env_hash(py::handle digest) {
    if (!g_env_hashes) return py::object();
    PyObject* found = PyDict_GetItemWithError(g_env_hashes, digest.ptr());
    if (!found && PyErr_Occurred()) fail();
    return found ? borrow(found) : py::object();
}
}  // namespace

EnvUsersLoad::EnvUsersLoad() {
    if (!g_env_key) g_env_key = kit::leak(call_method(sys_module("os"), literal("urandom"), {py::int_(32)}));
    if (!g_env_hashes) g_env_hashes = kit::leak(py::dict());
}

// Whatever ended the load, the entries of its value are what the process keeps (entries after a
// failing one keep the hashes set aside for them). A load of another value running on another
// thread at the same time may find its hashes gone and make them again.
EnvUsersLoad::~EnvUsersLoad() {
    PyObject* old = g_env_hashes;
    g_env_hashes = Py_NewRef(kept_.ptr());
    Py_XDECREF(old);
}

py::object EnvUsersLoad::entry(py::handle username, py::handle password, py::handle email) {
    // the entry as bytes (surrogates passed through: the digest must not fail where the hash
    // would refuse)
    py::str nul(std::string(1, '\0'));
    py::object text_form = text({username, nul, password, nul, email});
    py::object raw = steal(PyUnicode_AsEncodedString(text_form.ptr(), "utf-8", "surrogatepass"));
    py::object hasher = get_attr(sys_module("hashlib"), "blake2b")(raw, py::arg("key") = borrow(g_env_key),
                                                                  py::arg("digest_size") = 32);
    py::object digest = call_method(hasher, literal("digest"));
    if (py::object known = held_env_hash(digest)) set_item(kept_, digest, known);
    return digest;
}

py::object EnvUsersLoad::hash(py::handle digest, py::handle password) {
    PyObject* kept = PyDict_GetItemWithError(kept_.ptr(), digest.ptr());
    if (!kept && PyErr_Occurred()) fail();
    if (kept) return borrow(kept);
    // made meanwhile by a load on another thread
    py::object hashed = held_env_hash(digest);
    if (!hashed) {
        hashed = this_module.hash_password(password);
        if (PyDict_SetItem(g_env_hashes, digest.ptr(), hashed.ptr()) < 0) fail();
    }
    set_item(kept_, digest, hashed);
    return hashed;
}

EnvEntryHash::EnvEntryHash(EnvUsersLoad& load, py::handle digest, py::handle password)
    : load_(load), digest_(digest), password_(password.ptr()), prev_(t_env_entry) {
    t_env_entry = this;
}

EnvEntryHash::~EnvEntryHash() { t_env_entry = prev_; }

py::object hash_for_store(py::handle password) {
    EnvEntryHash* entry = t_env_entry;
    if (!entry || entry->password_ != password.ptr() || !PyUnicode_Check(password.ptr()) ||
        !kit::has_utf8_form(password))
        return this_module.hash_password(password);
    return entry->load_.hash(entry->digest_, password);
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
