// Module assembly: imports, logger, the classes _UserStore and Pellacourt, and the helpers shared
// by the module's sources.
#include "pellacourt.hpp"

#include "module_home.hpp"
#include "passwords.hpp"

#include <string>

namespace pellacourt {
namespace {
kit::ModuleHome g_home;  // the globals are read from the module in use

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

const char* const kFrameFile = "<corvane.session.Pellacourt>";

// Put a frame of `method` at the head of the exception's traceback, as the frame of a Python
// method that catches it would be.
void add_frame(py::handle exc, const char* method) {
    kit::add_traceback_frame(exc, std::string("Pellacourt.") + method, kFrameFile);
}

}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_home.current()); }
void set_module(py::module_& m) { g_home.set(m.ptr()); }

void require_str(py::handle value, const char* name) {
    if (PyUnicode_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                 Py_TYPE(value.ptr())->tp_name);
    fail();
}

py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (auto& [key, value] : entries)
        if (PyDict_SetItem(d.ptr(), literal(key), value.ptr()) < 0) fail();
    return d;
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    PyObject* stack[8];
    size_t n = 0;
    py::object lg = global("logger");
    stack[n++] = lg.ptr();
    py::str text(fmt);
    stack[n++] = text.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    steal(PyObject_VectorcallMethod(literal(level), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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

py::object hash_password(py::handle password) {
    EnvEntryHash* entry = t_env_entry;
    if (!entry || entry->password_ != password.ptr() || !PyUnicode_Check(password.ptr()) ||
        !kit::has_utf8_form(password))
        return kit::bcrypt_hash(global("bcrypt"), password);
    if (py::object known = cached_env_hash(entry->digest_)) return known;
    py::object hashed = kit::bcrypt_hash(global("bcrypt"), password);
    remember_env_hash(entry->digest_, hashed);
    return hashed;
}

void raise_text(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    fail();
}

void print_exception(py::handle exc, const char* method) {
    add_frame(exc, method);
    kit::Handling handling(exc);
    call_method(global("Tindrel"), literal("printExceptionWithStackTrace"));
}

}  // namespace pellacourt

PYBIND11_MODULE(Pellacourt, m) {
    using namespace pellacourt;
    set_module(m);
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
    m.attr("logger") = kit::get_logger(kModuleName);

    // 3. The user store.
    m.attr("_UserStore") = build_user_store(m);

    // 4. The class, each RPC method passed through corvane_method in class order, then
    //    corvane_class.
    std::vector<Method> methods;
    server_methods(methods);
    account_methods(methods);
    reset_methods(methods);

    kit::ClassBuilder cls(m, "Pellacourt", kClassDoc);
    py::object decorate = m.attr("corvane_method");
    for (const Method& meth : methods) {
        cls.method(meth.name, meth.params, meth.impl, false, meth.doc);
        if (meth.rpc) cls.ns()[meth.name] = decorate(cls.ns()[meth.name]);
    }
    py::object built = cls.build(py::make_tuple(m.attr("Mardonel")));
    m.attr("Pellacourt") = m.attr("corvane_class")(built);
}
