// Server-initiated calls (push messages, pushes with a blob, remote calls with a callback) and
// the running of callbacks when the client's answer arrives.
//
// Thread safety of the sending methods: the transport and the callback map belong to the
// connection's event-loop thread. The loop is the one autobahn's server factory runs the
// connection on (`self.factory.loop`). A call made on that loop's thread (the running loop of
// the calling thread is that loop) acts at once. A call made anywhere else, typically from a
// plain RPC function on a pool thread, is handed to the loop with call_soon_threadsafe as one
// callback, so a push with a blob keeps its two frames together and a remote call still sends
// before it stores its callback. A connection with no known loop (no factory) acts at once.
#include "rpc.hpp"
#include "args.hpp"

#include <functional>
#include <string>

namespace rpc {
namespace {

using namespace kit::pyops;

// The connection's event loop when the calling thread is not running it; none otherwise (the
// caller is on the loop thread, or the connection's loop is unknown).
py::object foreign_loop(py::handle self) {
    py::object factory = find_attr(self, "factory");
    if (!factory || factory.is_none()) return py::none();
    py::object loop = find_attr(factory, "loop");
    if (!loop || loop.is_none()) return py::none();
    py::object running = sys_module("asyncio").attr("_get_running_loop")();
    if (running.is(loop)) return py::none();
    return loop;
}

// Run `work` on `loop`'s thread. Its failure there has no caller left to reach: it is logged.
void hand_to_loop(py::object loop, const std::string& what, std::function<void()> work) {
    py::cpp_function cb([what, work]() {
        try {
            work();
        } catch (py::error_already_set& e) {
            if (!kit::is_exception(e)) throw;
            py::object lg = this_module.logger();
            kit::log_exc(lg, what + " failed on the event loop: " + kit::exc_text(kit::exc_value(e)), kit::exc_value(e));
        }
    });
    loop.attr("call_soon_threadsafe")(cb);
}

// Do `work` at once on the connection's loop thread (or when its loop is unknown), else hand it
// to the loop.
void on_loop(py::handle self, const char* what, std::function<void()> work) {
    py::object loop = foreign_loop(self);
    if (loop.is_none())
        work();
    else
        hand_to_loop(loop, what, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Sending and registering
// ---------------------------------------------------------------------------------------------

py::dict push_message(py::object funcName, py::object args) {
    py::dict m;
    m["funcName"] = funcName;
    m["args"] = args;
    return m;
}

constexpr kit::Signature kRegisterPythonCallbackFunctionForRPCSig{"self, funcName, func"};
py::object register_callback(kit::Call& c) {
    auto [self, funcName, func] = kit::args<kRegisterPythonCallbackFunctionForRPCSig, "self", "funcName", "func">(c);
    auto work = [self, funcName, func] {
        set_item(self.attr("callbacks"), funcName, func);
    };
    on_loop(self, "registerPythonCallbackFunctionForRPC", work);
    return py::none();
}

constexpr kit::Signature kCallJSFunctionSig{"self, funcName, args"};
py::object call_js(kit::Call& c) {
    auto [self, funcName, args] = kit::args<kCallJSFunctionSig, "self", "funcName", "args">(c);
    auto work = [self, funcName, args] { self.attr("sendSerializedMessage")(push_message(funcName, args)); };
    on_loop(self, "callJSFunction", work);
    return py::none();
}

constexpr kit::Signature kCallJSFunctionBinarySig{"self, funcName, args, blob"};
py::object call_js_binary(kit::Call& c) {
    auto [self, funcName, args, blob] = kit::args<kCallJSFunctionBinarySig, "self", "funcName", "args", "blob">(c);
    // Marked in the caller's map, on the caller's thread: an `args` that is not a map fails here,
    // before anything is sent.
    set_item(args, py::str("isBinary"), Py_True);
    auto work = [self, funcName, args, blob] {
        self.attr("sendSerializedMessage")(push_message(funcName, args));
        self.attr("sendMessage")(blob, true);
    };
    on_loop(self, "callJSFunctionBinary", work);
    return py::none();
}

constexpr kit::Signature kCallCorvanethonFunctionSig{"self, funcName, session_id, args, callback"};
py::object call_remote(kit::Call& c) {
    auto [self, funcName, session_id, args, callback] =
        kit::args<kCallCorvanethonFunctionSig, "self", "funcName", "session_id", "args", "callback">(c);
    auto work = [self, funcName, session_id, args, callback] {
        py::dict m;
        m["funcName"] = funcName;
        m["session_id"] = session_id;
        m["args"] = args;
        self.attr("sendSerializedMessage")(m);
        // No suspension between the send and the registration: the answer cannot overtake it.
        self.attr("registerPythonCallbackFunctionForRPC")(funcName, callback);
    };
    on_loop(self, "callCorvanethonFunction", work);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Running a callback: callPythonCallbackFunction(funcName, **kwargs)
// ---------------------------------------------------------------------------------------------

kit::Coro run_callback(py::object self, py::object funcName, py::object kwargs) {
    py::object callbacks = self.attr("callbacks");
    py::object cb = contains(callbacks, funcName) ? get_item(callbacks, funcName) : self.attr("defaultFunc");

    py::object code = cb.attr("__code__");
    py::object n = code.attr("co_argcount");
    py::int_ two(2);

    enum { NONE, KEYWORDS, MAP } how = NONE;
    if (compare(n, two, Py_GT)) {
        how = KEYWORDS;
    } else if (compare(n, two, Py_EQ)) {
        py::object keys = steal(PySequence_List(kwargs.ptr()));
        if (PyList_GET_SIZE(keys.ptr()) == 0) kit::raise(PyExc_IndexError, "list index out of range");
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), 0));
        py::object second_name = code.attr("co_varnames")[py::int_(1)];
        how = compare(first, second_name, Py_EQ) ? KEYWORDS : MAP;
    }

    py::tuple pos = how == MAP ? py::make_tuple(kwargs) : py::tuple();
    PyObject* kw = how == KEYWORDS ? kwargs.ptr() : nullptr;

    if (truth(this_module.global("is_coroutine")(cb))) {
        py::object awaitable = steal(PyObject_Call(cb.ptr(), pos.ptr(), kw));
        py::object result = co_await awaitable;
        co_return result;
    }

    py::object fn = cb;
    if (how != NONE) {
        py::tuple pargs(1 + PyTuple_GET_SIZE(pos.ptr()));
        pargs[0] = cb;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pos.ptr()); ++i) pargs[i + 1] = pos[i];
        fn = steal(PyObject_Call(sys_module("functools").attr("partial").ptr(), pargs.ptr(), kw));
    }
    py::object loop = sys_module("asyncio").attr("get_running_loop")();
    py::object result = co_await loop.attr("run_in_executor")(self.attr("executor"), fn);
    co_return result;
}

constexpr kit::Signature kCallPythonCallbackFunctionSig{"self, funcName, **kwargs"};
py::object run_callback_entry(kit::Call& c) {
    auto [self, funcName, kwargs] = kit::args<kCallPythonCallbackFunctionSig, "self", "funcName", "kwargs">(c);
    return run_callback(self, funcName, kwargs).py(c);
}

constexpr kit::Member kRegisterPythonCallbackFunctionForRPCMember{
    "registerPythonCallbackFunctionForRPC", kRegisterPythonCallbackFunctionForRPCSig, register_callback, kit::plain,
    "Keep `func` as the callback that answers the client's replies named `funcName`\n"
    "(a callback of that name is replaced).\n\n"
    ":param funcName: the client function's name\n"
    ":param func: a function or bound method, coroutine or plain"};
constexpr kit::Member kCallPythonCallbackFunctionMember{
    "callPythonCallbackFunction", kCallPythonCallbackFunctionSig, run_callback_entry, kit::coroutine,
    "Coroutine: run the callback kept for `funcName` with the client's reply.\n\n"
    ":param funcName: the name of the client function that answered\n"
    ":param kwargs: the reply's return map (or {\"input\": value} for a value that is no map)\n"
    ":return: the callback's result"};
constexpr kit::Member kCallJSFunctionMember{"callJSFunction", kCallJSFunctionSig, call_js, kit::plain,
    "Call a function of the client, expecting no answer: sends the push message\n"
    "{\"funcName\": funcName, \"args\": args}.\n\n"
    ":param funcName: the client function's name\n"
    ":param args: its arguments, normally a map"};
constexpr kit::Member kCallJSFunctionBinaryMember{
    "callJSFunctionBinary", kCallJSFunctionBinarySig, call_js_binary, kit::plain,
    "Call a function of the client with a block of bytes: sends the push message with\n"
    "args[\"isBinary\"] set to True, then `blob` as a raw binary frame.\n\n"
    ":param funcName: the client function's name\n"
    ":param args: its arguments, a map (changed in place)\n"
    ":param blob: the bytes"};
constexpr kit::Member kCallCorvanethonFunctionMember{
    "callCorvanethonFunction", kCallCorvanethonFunctionSig, call_remote, kit::plain,
    "Call a function of the client and keep `callback` for its answer: sends the remote call\n"
    "message {\"funcName\", \"session_id\", \"args\"}; the client's reply named `funcName` runs\n"
    "the callback.\n\n"
    ":param funcName: the client function's name\n"
    ":param session_id: passed to the client unchanged\n"
    ":param args: its arguments\n"
    ":param callback: a function or bound method, coroutine or plain"};

KIT_PIECE(rpc::members(), kRegisterPythonCallbackFunctionForRPCMember.name,
          rpc::method_piece<kRegisterPythonCallbackFunctionForRPCMember>);
KIT_PIECE(rpc::members(), kCallPythonCallbackFunctionMember.name, rpc::method_piece<kCallPythonCallbackFunctionMember>);
KIT_PIECE(rpc::members(), kCallJSFunctionMember.name, rpc::method_piece<kCallJSFunctionMember>);
KIT_PIECE(rpc::members(), kCallJSFunctionBinaryMember.name, rpc::method_piece<kCallJSFunctionBinaryMember>);
KIT_PIECE(rpc::members(), kCallCorvanethonFunctionMember.name, rpc::method_piece<kCallCorvanethonFunctionMember>);

}  // namespace
}  // namespace rpc
