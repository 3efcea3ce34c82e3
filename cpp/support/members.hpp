// Member tables: the methods of a class (or the functions of a module) declared as one table of
// {name, signature text, implementation, flags, doc}, defined in table order.
//
//     const kit::Member kMembers[] = {
//         {"__init__", kInit, construct},
//         {"isLoggedIn", kIsLoggedIn, is_logged_in, kit::rpc,
//          "Answer whether the session is logged in."},
//         {"onClose", kOnClose, on_close, kit::coroutine},
//     };
//     kit::ClassBuilder cls(m, "Mardonel", kClassDoc);
//     kit::define_members(cls, kMembers, this_module);
//
// A module assembled from several sources declares the order of its members once; each source
// adds its pieces (a definer per name) to the module's kit::Assembly. Loading checks both ways:
// a name in the order that no source defines, a piece whose name is not in the order, or a name
// defined twice ends the import with an ImportError that names it.
#pragma once

#include "kit.hpp"
#include "module_state.hpp"

#include <span>
#include <string>
#include <vector>

namespace kit {

// What a member is beyond a plain method; combine with |.
enum class MemberFlags : unsigned { none = 0, coroutine = 1u << 0, rpc = 1u << 1 };
constexpr MemberFlags operator|(MemberFlags a, MemberFlags b) {
    return static_cast<MemberFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(MemberFlags set, MemberFlags f) { return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0; }

inline constexpr MemberFlags plain = MemberFlags::none;
// The implementation returns a kit::Coro; __code__ carries CO_COROUTINE.
inline constexpr MemberFlags coroutine = MemberFlags::coroutine;
// An RPC: the method is passed through the module's global `corvane_method` once defined.
inline constexpr MemberFlags rpc = MemberFlags::rpc;

struct Member {
    const char* name;
    const char* params;  // a Python parameter list, e.g. "self, name: str, password: str"
    Impl impl;
    MemberFlags flags = plain;
    const char* doc = nullptr;
};

// Define each member as a method of the class, in table order; an RPC member goes through the
// module's global `corvane_method` (read once, when the table has one).
void define_members(ClassBuilder& cls, std::span<const Member> table, const ModuleState& module);
// Define each member as a function of the module (qualname = name, __module__ = the module's name).
void define_functions(py::module_& m, std::span<const Member> table, const ModuleState& module);

// The named pieces of a module assembled from several sources, defined in a declared order.
// `Fn` is the definer's type, e.g. void (*)(kit::ClassBuilder&, py::module_&). Pieces are added
// while the library's statics are initialised (KIT_PIECE), so the assembly itself is reached
// through a function that holds it as a function-local static.
template <class Fn>
class Assembly {
public:
    explicit Assembly(const char* what) : what_(what) {}

    // Record a piece; answers true (for KIT_PIECE's static).
    bool add(const char* name, Fn fn) {
        pieces_.push_back({name, fn});
        return true;
    }

    // Check the pieces against `order`, then call each piece's definer with `args` in that order.
    // Any mismatch raises ImportError before anything is defined.
    template <class... A>
    void assemble(std::span<const char* const> order, A&&... args) const {
        std::vector<Fn> fns;
        fns.reserve(order.size());
        for (const char* name : order) {
            const Piece* found = nullptr;
            for (const Piece& p : pieces_) {
                if (std::string_view(p.name) != name) continue;
                if (found) fail_load("'" + std::string(name) + "' is defined twice");
                found = &p;
            }
            if (!found) fail_load("'" + std::string(name) + "' is in the declared order but no source defines it");
            fns.push_back(found->fn);
        }
        for (const Piece& p : pieces_) {
            bool listed = false;
            for (const char* name : order) listed = listed || std::string_view(p.name) == name;
            if (!listed) fail_load("'" + std::string(p.name) + "' is defined but missing from the declared order");
        }
        for (std::size_t i = 0; i < order.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (std::string_view(order[i]) == order[j])
                    fail_load("'" + std::string(order[i]) + "' is twice in the declared order");
        for (Fn fn : fns) fn(args...);
    }

private:
    struct Piece {
        const char* name;
        Fn fn;
    };
    [[noreturn]] void fail_load(const std::string& why) const { raise(PyExc_ImportError, std::string(what_) + ": " + why); }

    const char* what_;
    std::vector<Piece> pieces_;  // plain C++ data: safe as a static
};

}  // namespace kit

#define KIT_CAT2(a, b) a##b
#define KIT_CAT(a, b) KIT_CAT2(a, b)
// Add a named piece to an assembly at static initialisation, e.g.
//     KIT_PIECE(rpc::members(), "onClose", define_on_close);
// where rpc::members() returns a function-local static kit::Assembly<...>&.
#define KIT_PIECE(assembly, name, fn) \
    [[maybe_unused]] static const bool KIT_CAT(kit_piece_, __LINE__) = (assembly).add(name, fn)
