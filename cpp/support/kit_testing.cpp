// A module of native functions and coroutines for the kit's own tests.
#include "kit.hpp"

namespace py = pybind11;

namespace {

py::object add(kit::Call& c) { return c.arg(0) + c.arg(1); }

py::object echo_args(kit::Call& c) {
    py::list out;
    for (Py_ssize_t i = 0; i < c.nargs; ++i) out.append(c.arg(i));
    return py::tuple(out);
}

// await x, return what it gave
kit::Coro await_one(py::object x) {
    py::object r = co_await x;
    co_return r;
}
py::object await_one_impl(kit::Call& c) { return await_one(c.arg(0)).py(c); }

// await each of xs; a caught exception at an await is recorded and the loop goes on
kit::Coro await_each(py::object xs, py::object log) {
    for (py::handle x : xs) {
        try {
            py::object r = co_await x;
            log.attr("append")(py::make_tuple("ok", r));
        } catch (py::error_already_set& e) {
            log.attr("append")(py::make_tuple("caught", py::str(e.type().attr("__name__"))));
            if (!e.matches(PyExc_Exception) && !py::bool_(log.attr("__contains__")("swallow-all")))
                throw;
        }
    }
    co_return py::str("done");
}
py::object await_each_impl(kit::Call& c) { return await_each(c.arg(0), c.arg(1)).py(c); }

// awaited clean-up after a failure: await cleanup, then rethrow
kit::Coro with_cleanup(py::object work, py::object cleanup, py::object log) {
    std::exception_ptr failed;
    try {
        co_await work;
    } catch (...) {
        failed = std::current_exception();
    }
    co_await cleanup;
    log.attr("append")("cleaned");
    if (failed) std::rethrow_exception(failed);
    co_return py::none();
}
py::object with_cleanup_impl(kit::Call& c) { return with_cleanup(c.arg(0), c.arg(1), c.arg(2)).py(c); }

kit::Coro raiser(py::object msg) {
    kit::raise(PyExc_ValueError, py::str(msg));
    co_return py::none();
}
py::object raiser_impl(kit::Call& c) { return raiser(c.arg(0)).py(c); }

// records entry and exit of the frame (RAII), to show no leak and no early run
struct Tracker {
    py::object log;
    ~Tracker() { log.attr("append")("frame destroyed"); }
};
kit::Coro tracked(py::object log, py::object fut) {
    Tracker t{log};
    log.attr("append")("started");
    co_await fut;
    log.attr("append")("finished");
    co_return py::none();
}
py::object tracked_impl(kit::Call& c) { return tracked(c.arg(0), c.arg(1)).py(c); }

// bodies awaited by bodies: x awaited `depth` bodies deep, without coroutine objects between
kit::Coro nest(int depth, py::object x) {
    if (depth == 0) {
        py::object r = co_await x;
        co_return r;
    }
    py::object r = co_await nest(depth - 1, x);
    co_return r;
}
py::object nest_impl(kit::Call& c) { return nest(c.arg(0).cast<int>(), c.arg(1)).py(c); }

// await_each through nested bodies: each x awaited two bodies deep
kit::Coro nest_each(py::object xs, py::object log) {
    for (py::handle x : xs) {
        try {
            py::object r = co_await nest(2, py::reinterpret_borrow<py::object>(x));
            log.attr("append")(py::make_tuple("ok", r));
        } catch (py::error_already_set& e) {
            log.attr("append")(py::make_tuple("caught", py::str(e.type().attr("__name__"))));
            if (!e.matches(PyExc_Exception) && !py::bool_(log.attr("__contains__")("swallow-all")))
                throw;
        }
    }
    co_return py::str("done");
}
py::object nest_each_impl(kit::Call& c) { return nest_each(c.arg(0), c.arg(1)).py(c); }

// tracked, raiser and a StopIteration, each run as a nested body
kit::Coro stop_iteration_body() {
    PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
    co_return py::none();
}
kit::Coro nest_kind(py::object kind, py::object a, py::object b) {
    std::string k = py::str(kind);
    py::object r;
    if (k == "tracked") r = co_await tracked(a, b);
    else if (k == "raiser") r = co_await raiser(a);
    else r = co_await stop_iteration_body();
    co_return r;
}
py::object nest_kind_impl(kit::Call& c) { return nest_kind(c.arg(0), c.arg(1), c.arg(2)).py(c); }

// Widget.relay(x, log): awaits self.amethod(x), running the class's own body directly when
// the lookup finds it, and logs which way it went
kit::OwnMethod widget_amethod;
kit::Coro relay(py::object self, py::object x, py::object log) {
    kit::MethodLookup m(self, widget_amethod);
    py::object r;
    if (m.own()) {
        log.attr("append")("direct");
        r = co_await await_one(x);
    } else {
        log.attr("append")("looked up");
        py::object awaitable = m.call({x});
        r = co_await awaitable;
    }
    co_return r;
}
py::object relay_impl(kit::Call& c) { return relay(c.arg(0), c.arg(1), c.arg(2)).py(c); }

py::object raise_from_impl(kit::Call& c) {
    py::object exc = py::module_::import("builtins").attr("RuntimeError")("outer");
    kit::raise_from(exc, c.arg(0));
}

py::object format_impl(kit::Call& c) { return py::str(kit::format_exc(c.arg(0))); }

py::object log_impl(kit::Call& c) {
    py::object logger = kit::get_logger(py::str(c.arg(0)).cast<std::string>().c_str());
    int calls = 0;
    kit::debug(logger, [&] { ++calls; return std::string("debug text"); });
    kit::log(logger, 30, "warning text");
    return py::int_(calls);
}

// func() called while `exc` is the exception being handled, as a C++ handler calls Python code
py::object call_handling_impl(kit::Call& c) {
    kit::Handling h(c[0]);
    return c.arg(1)();
}

PyObject* plain_job(PyObject*, PyObject* arg) { return PyNumber_Multiply(arg, arg); }
PyMethodDef plain_job_def = {"plain_job", plain_job, METH_O, nullptr};

}  // namespace

PYBIND11_MODULE(_kit_testing, m) {
    auto fn = [&](const char* name, const char* params, kit::Impl impl, bool coro = false, const char* doc = nullptr) {
        kit::FnOpts o;
        o.module = "corvane._kit_testing";
        o.coroutine = coro;
        o.doc = doc;
        m.attr(name) = kit::function(name, params, impl, o);
    };
    fn("add", "a, b", add, false, "Add two things.");
    fn("signature", "a, b=2, *args, c, d=4, **kw", echo_args);
    fn("posonly", "a, /, b", echo_args);
    fn("await_one", "x", await_one_impl, true);
    fn("await_each", "xs, log", await_each_impl, true);
    fn("with_cleanup", "work, cleanup, log", with_cleanup_impl, true);
    fn("raiser", "msg", raiser_impl, true);
    fn("tracked", "log, fut", tracked_impl, true);
    fn("nest", "depth, x", nest_impl, true);
    fn("nest_each", "xs, log", nest_each_impl, true);
    fn("nest_kind", "kind, a=None, b=None", nest_kind_impl, true);
    fn("raise_from", "cause", raise_from_impl);
    fn("format_exc", "exc", format_impl);
    fn("log_twice", "name", log_impl);
    fn("call_handling", "exc, func", call_handling_impl);
    kit::add_picklable(m, &plain_job_def);

    kit::ClassBuilder cls(m, "Widget", "A class on a Python base.");
    cls.method("method", "self, a, b=None", echo_args, false, "A method.");
    cls.method("amethod", "self, x", await_one_impl, true);
    cls.method("relay", "self, x, log", relay_impl, true);
    widget_amethod = cls.own("amethod");
    py::object base = py::module_::import("collections").attr("OrderedDict");
    m.attr("Widget") = cls.build(py::make_tuple(base));
}
