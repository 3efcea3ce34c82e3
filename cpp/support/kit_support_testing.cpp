// A module for the tests of the module-support layer: module state and its global rule, member
// tables and assemblies, the argument binder, side tables, the lock guard.
#include "args.hpp"
#include "full_name.hpp"
#include "kit.hpp"
#include "member_kinds.hpp"
#include "members.hpp"
#include "module_state.hpp"
#include "side_table.hpp"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace kit::pyops;

namespace {

constinit kit::ModuleState this_module{"corvane._kit_support_testing"};

// ---- the binder: each function answers {name: value} for the names it reads ----

constexpr kit::Signature kPlain{"self, name: str, password: str, remember=False"};
py::object plain(kit::Call& c) {
    auto [name, password, remember] = kit::args<kPlain, "name", "password", "remember">(c);
    return kit::map({{"name", name}, {"password", password}, {"remember", remember}});
}

// The same function reading its arguments by place, as modules did before the binder (for the
// binder benchmark).
py::object plain_by_index(kit::Call& c) {
    kit::require_str(c[1], "name");
    kit::require_str(c[2], "password");
    return kit::map({{"name", c[1]}, {"password", c[2]}, {"remember", c[3]}});
}

constexpr kit::Signature kOptional{"who: str | None, alt: str|None = None, other: None|str = 'x'"};
py::object optional(kit::Call& c) {
    auto [who, alt, other] = kit::args<kOptional, "who", "alt", "other">(c);
    return kit::map({{"who", who}, {"alt", alt}, {"other", other}});
}

// Everything the parameter list may hold: defaults with commas, brackets and quotes, annotations
// other than str, positional-only, *args, keyword-only and **kwargs.
constexpr kit::Signature kMixed{
    "a, /, b: dict[str, int] = {'x,y': (1, 2)}, c: str = 'p, q: r', *rest, d: str, e=\"=,\", **kw"};
py::object mixed(kit::Call& c) {
    // asked in another order than declared: checked in the order asked
    auto [kw, d, rest, e, c_, b, a] = kit::args<kMixed, "kw", "d", "rest", "e", "c", "b", "a">(c);
    return kit::map({{"a", a}, {"b", b}, {"c", c_}, {"rest", rest}, {"d", d}, {"e", e}, {"kw", kw}});
}

// The binder's places and types, as the compiler found them.
static_assert(kMixed.param("a").index == 0 && kMixed.param("rest").index == 3 && kMixed.param("kw").index == 6);
static_assert(kMixed.param("d").type == kit::ArgType::str && kMixed.param("b").type == kit::ArgType::any);
static_assert(kOptional.param("alt").type == kit::ArgType::str_or_none);

// ---- member tables ----

py::object echo_args(kit::Call& c) {
    py::list out;
    for (Py_ssize_t i = 0; i < c.nargs; ++i) out.append(c.arg(i));
    return py::tuple(out);
}

kit::Coro await_one(py::object x) {
    py::object r = co_await x;
    co_return r;
}
py::object await_one_impl(kit::Call& c) { return await_one(c.arg(1)).py(c); }

// the module's `corvane_method` in these tests: marks what it decorates
py::object mark(kit::Call& c) {
    set_attr(c[0], "marked", py::bool_(true));
    return c.arg(0);
}

const kit::Member kWidgetMembers[] = {
    {"zeta", kPlain, plain, kit::plain, "First in the table."},
    {"alpha", "self, x", await_one_impl, kit::coroutine},
    {"rpc_call", "self, a, b=None", echo_args, kit::rpc},
    {"rpc_coro", "self, x", await_one_impl, kit::rpc | kit::coroutine, "An awaited RPC."},
};

const kit::Member kFunctions[] = {
    {"plain", kPlain, plain},
    {"plain_by_index", kPlain, plain_by_index},
    {"optional", kOptional, optional},
    {"mixed", kMixed, mixed},
};

// ---- static methods and a property from member tables ----

py::object shelf_size(kit::Call& c) { return py::int_(length(get_attr(c[0], "items"))); }

const kit::Member kShelfStatics[] = {
    {"make", "a, b=2", echo_args, kit::plain, "Called on the class."},
    {"bare", "", echo_args},
};
const kit::Member kShelfSize{"size", "self", shelf_size, kit::plain, "How many items."};

// ---- an assembly with pieces added at static initialisation ----

using Definer = void (*)(kit::ClassBuilder&);
kit::Assembly<Definer>& assembled_members() {
    static kit::Assembly<Definer> a("Assembled");
    return a;
}
void define_second(kit::ClassBuilder& cls) { cls.method("second", "self", echo_args); }
void define_first(kit::ClassBuilder& cls) { cls.method("first", "self", echo_args); }
void define_count(kit::ClassBuilder& cls) { cls.attr("count", py::int_(3)); }
KIT_PIECE(assembled_members(), "second", define_second);
KIT_PIECE(assembled_members(), "first", define_first);
KIT_PIECE(assembled_members(), "count", define_count);
const char* const kAssembledOrder[] = {"first", "count", "second"};

// check(pieces, order): an assembly of the named pieces (each appends its name) run in `order`
py::object check_assembly(kit::Call& c) {
    using Fn = std::function<void(py::list&)>;
    kit::Assembly<Fn> assembly("Checked");
    std::vector<std::string> names;
    for (py::handle p : c[0]) names.push_back(py::str(p));
    for (const std::string& n : names) assembly.add(n.c_str(), [n](py::list& out) { out.append(py::str(n)); });
    std::vector<std::string> order_text;
    for (py::handle p : c[1]) order_text.push_back(py::str(p));
    std::vector<const char*> order;
    for (const std::string& n : order_text) order.push_back(n.c_str());
    py::list out;
    assembly.assemble(order, out);
    return out;
}

// ---- side tables ----

struct Seen {
    Py_ssize_t count = 0;
    py::object payload;  // released with the entry
};
kit::SideTable<Seen> g_kept{kit::Unreferenceable::keep};
kit::SideTable<Seen> g_skipped{kit::Unreferenceable::skip};

kit::SideTable<Seen>& table_named(py::handle which) {
    return std::string(py::str(which)) == "keep" ? g_kept : g_skipped;
}

// side_touch(which, obj, payload): count a use of obj; answers the count, or None without an entry
py::object side_touch(kit::Call& c) {
    Seen* s = table_named(c[0]).get(c[1]);
    if (!s) return py::none();
    if (!s->payload) s->payload = c.arg(2);
    return py::int_(++s->count);
}
py::object side_find(kit::Call& c) {
    Seen* s = table_named(c[0]).find(c[1]);
    return s ? py::object(py::int_(s->count)) : py::object(py::none());
}
py::object side_erase(kit::Call& c) {
    table_named(c[0]).erase(c[1]);
    return py::none();
}
py::object side_size(kit::Call& c) { return py::int_(table_named(c[0]).size()); }

// ---- module state and the small helpers ----

py::object read_global(kit::Call& c) { return this_module.global(c[0].ptr()); }
py::object read_or_import(kit::Call& c) { return this_module.global_or_import(c[0].ptr()); }
py::object import_from_impl(kit::Call& c) {
    std::string module = py::str(c[0]), name = py::str(c[1]);
    return kit::import_from(module.c_str(), name.c_str());
}
py::object log_impl(kit::Call& c) {
    this_module.log("warning", "%s has %d items", {c[0], c[1]});
    return py::none();
}
// report(exc): exc reported through Tindrel as the exception handled by Widget.report
py::object report_impl(kit::Call& c) {
    this_module.print_exception(c[0], "Widget.report");
    return py::none();
}
// with_lock(lock, func): func() while the lock is held
py::object with_lock(kit::Call& c) {
    kit::Locked held(c.arg(0));
    return c.arg(1)();
}
// caught(func): the exception of func() when it belongs to the Exception family
py::object caught(kit::Call& c) {
    py::object failure = py::none();
    try {
        c.arg(0)();
    } KIT_CAUGHT(failure)
    return failure;
}
// caught_thread_exit(): a thread that holds the GIL ends by pthread_exit inside a KIT_CAUGHT
// block; True when the block let the thread's forced unwinding through
py::object caught_thread_exit(kit::Call&) {
    std::atomic<bool> swallowed{false};
    {
        py::gil_scoped_release nogil;
        std::thread([&swallowed] {
            py::gil_scoped_acquire gil;
            py::object failure = py::none();
            try {
                pthread_exit(nullptr);
            } KIT_CAUGHT(failure)
            swallowed = true;
        }).join();
    }
    return py::bool_(!swallowed);
}
py::object expect_impl(kit::Call& c) { return kit::expect(c.arg(0), &PyUnicode_Type); }
py::object full_name_impl(kit::Call& c) { return kit::full_name({c[0], c[1], c[2]}, kit::NameParts::texts_only); }

const kit::Member kHelpers[] = {
    {"check_assembly", "pieces, order", check_assembly},
    {"side_touch", "which, obj, payload=None", side_touch},
    {"side_find", "which, obj", side_find},
    {"side_erase", "which, obj", side_erase},
    {"side_size", "which", side_size},
    {"read_global", "name", read_global},
    {"read_or_import", "name", read_or_import},
    {"import_from", "module, name", import_from_impl},
    {"log", "what, n", log_impl},
    {"report", "exc", report_impl},
    {"with_lock", "lock, func", with_lock},
    {"caught", "func", caught},
    {"caught_thread_exit", "", caught_thread_exit},
    {"expect_str", "value", expect_impl},
    {"full_name", "first, middle, last", full_name_impl},
};

}  // namespace

PYBIND11_MODULE(_kit_support_testing, m) {
    this_module.set(m);
    m.attr("logger") = kit::get_logger(this_module.name());
    m.attr("corvane_method") = kit::function("mark", "fn", mark);
    kit::define_functions(m, kFunctions, this_module);
    kit::define_functions(m, kHelpers, this_module);

    kit::ClassBuilder widget(m, "Widget", "Defined from a member table.");
    kit::define_members(widget, kWidgetMembers, this_module);
    m.attr("Widget") = widget.build(py::tuple());

    kit::ClassBuilder shelf(m, "Shelf");
    kit::define_static_members(shelf, kShelfStatics, this_module);
    kit::define_property(shelf, kShelfSize, this_module);
    m.attr("Shelf") = shelf.build(py::tuple());

    kit::ClassBuilder assembled(m, "Assembled");
    assembled_members().assemble(kAssembledOrder, assembled);
    m.attr("Assembled") = assembled.build(py::tuple());
}
