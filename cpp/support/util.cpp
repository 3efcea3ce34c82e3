// Classes on Python bases, picklable module functions, errors and logging.
#include "kit.hpp"

#include <cstdint>

namespace kit {

namespace {
// logging.Logger, looked up once (a leaked reference: the class lives as long as the process)
PyObject* logging_logger_type() {
    static PyObject* t = leak(py::module_::import("logging").attr("Logger"));
    return t;
}
}  // namespace

ClassBuilder::ClassBuilder(py::module_ module, const char* name, const char* doc)
    : module_(std::move(module)), name_(name) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name;
    if (doc) ns_["__doc__"] = doc;
}

ClassBuilder& ClassBuilder::method(const char* name, const char* params, Impl impl, bool coroutine,
                                   const char* doc) {
    std::string qn = qualname(name);
    std::string mod = py::str(module_.attr("__name__"));
    FnOpts o;
    o.qualname = qn.c_str();
    o.module = mod.c_str();
    o.doc = doc;
    o.coroutine = coroutine;
    ns_[name] = function(name, params, impl, o);
    return *this;
}

OwnMethod ClassBuilder::own(const char* name) {
    return OwnMethod{interned(name), leak(py::reinterpret_borrow<py::object>(ns_[name]))};
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

py::object ClassBuilder::build(py::tuple bases) {
    // the metaclass of the bases decides, as a class statement would
    py::object meta = py::module_::import("builtins").attr("type");
    if (bases.size() > 0) meta = py::type::of(bases[0]);
    return meta(name_, bases, ns_);
}

void add_picklable(py::module_ module, PyMethodDef* def) {
    py::object f = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, module.ptr(), module.attr("__name__").ptr()));
    if (!f) throw py::error_already_set();
    module.attr(def->ml_name) = f;
}

void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

void raise_from(py::handle exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    raise_obj(exc);
}

void raise_obj(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyObject* tb = PyException_GetTraceback(exc.ptr());
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw py::error_already_set();
}

std::string exc_text(py::handle exc) { return py::str(exc); }

std::string format_exc(py::handle exc) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(exc);
    return py::str("").attr("join")(lines).cast<std::string>();
}

py::object exception_object(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set& err) {
        return exc_value(err);
    } catch (py::builtin_exception& err) {
        err.set_error();
    } catch (std::exception& err) {
        PyErr_SetString(PyExc_RuntimeError, err.what());
    }
    return fetch_exception();
}

py::object get_logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

namespace {
// The answers of the latest level checks of plain loggers. An answer holds while the logger's
// attribute dict and its level cache are the ones it was read from and unchanged: every change
// of a dict gives it a new version tag, never given to any other dict, and whatever can change
// the answer (a level, `disabled`, an `isEnabledFor` of the instance, the logging package's
// clearing of its caches) changes one of the two. Touched with the GIL held.
struct LevelAnswer {
    PyObject* logger = nullptr;  // compared, never dereferenced
    PyObject* dict = nullptr;
    std::uint64_t dict_version = 0;
    PyObject* cache = nullptr;   // alive while `dict` is unchanged, which refers to it
    std::uint64_t cache_version = 0;
    int level = -1;
    bool enabled = false;
};
constexpr int kLevelAnswers = 8;
LevelAnswer level_answers[kLevelAnswers];
int next_level_answer = 0;

inline std::uint64_t dict_version(PyObject* d) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#else
    (void)d;
    return 0;  // no version tags: answers are never reused
#endif
}
constexpr bool kReuseLevelAnswers = PY_VERSION_HEX < 0x030C0000;
}  // namespace

bool is_enabled(py::handle logger, int level) {
    // A logger's answer per level is cached by the logging package itself (and the cache is
    // cleared whenever levels change); read it without a Python call when it is there.
    if (Py_TYPE(logger.ptr()) == reinterpret_cast<PyTypeObject*>(logging_logger_type())) {
        PyObject** dict_ptr = kReuseLevelAnswers ? _PyObject_GetDictPtr(logger.ptr()) : nullptr;
        if (dict_ptr && *dict_ptr && PyDict_CheckExact(*dict_ptr)) {
            PyObject* d = *dict_ptr;
            for (const LevelAnswer& a : level_answers)
                if (a.logger == logger.ptr() && a.level == level && a.dict == d &&
                    a.dict_version == dict_version(d) && a.cache_version == dict_version(a.cache))
                    return a.enabled;
        }
        PyObject* dict = PyObject_GenericGetDict(logger.ptr(), nullptr);
        if (dict) {
            static PyObject* const s_disabled = interned("disabled");
            static PyObject* const s_cache = interned("_cache");
            static PyObject* const s_isEnabledFor = interned("isEnabledFor");
            PyObject* disabled = PyDict_GetItemWithError(dict, s_disabled);
            PyObject* cache = disabled ? PyDict_GetItemWithError(dict, s_cache) : nullptr;
            bool overridden = cache && PyDict_GetItemWithError(dict, s_isEnabledFor) != nullptr;
            if (PyErr_Occurred()) PyErr_Clear();  // an odd key in the dict: ask the logger
            if (!overridden && disabled == Py_False && cache && PyDict_CheckExact(cache)) {
                py::int_ key(level);
                PyObject* v = PyDict_GetItemWithError(cache, key.ptr());
                if (v) {
                    bool enabled = PyObject_IsTrue(v) == 1;
                    if (kReuseLevelAnswers && PyDict_CheckExact(dict)) {
                        LevelAnswer& a = level_answers[next_level_answer];
                        next_level_answer = (next_level_answer + 1) % kLevelAnswers;
                        a = LevelAnswer{logger.ptr(), dict, dict_version(dict), cache, dict_version(cache), level,
                                        enabled};
                    }
                    Py_DECREF(dict);
                    return enabled;
                }
                Py_DECREF(dict);
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::bool_(logger.attr("isEnabledFor")(level));
            }
            Py_DECREF(dict);
        } else {
            PyErr_Clear();
        }
    }
    return py::bool_(logger.attr("isEnabledFor")(level));
}

void log(py::handle logger, int level, const std::string& msg) { logger.attr("log")(level, msg); }

void log_exc(py::handle logger, const std::string& msg, py::handle exc) {
    logger.attr("error")(msg, py::arg("exc_info") = exc);
}

}  // namespace kit
