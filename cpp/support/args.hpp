// Reading the arguments of a native function by name.
//
// The signature text is a compile-time constant, and the same constant is the member's parameter
// list in the member table. The binder finds a name's place in the Call (positional parameters,
// then *args, then keyword-only parameters, then **kwargs: the order of the text) and the type the
// text declares for it while compiling: a call costs what `c[N]` costs, plus the declared check.
// A name the signature does not have is a compile error.
//
//     constexpr kit::Signature kLogin{"self, name: str, password: str, remember=False"};
//
//     py::object login(kit::Call& c) {
//         auto [name, password, remember] = kit::args<kLogin, "name", "password", "remember">(c);
//         ...
//     }
//     const kit::Member kMembers[] = {{"login", kLogin, login, kit::rpc}};
//
// Declared types the binder checks (each argument once, in the order asked for), with the
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)":
//   `name: str`          exactly a str
//   `name: str | None`   exactly a str, or None (also `None | str`)
// Any other annotation is left to the code (it still shows in __annotations__).
#pragma once

#include "kit.hpp"

#include <cstddef>
#include <string_view>
#include <tuple>

namespace kit {

enum class ArgType : unsigned char { any, str, str_or_none };

struct Param {
    int index = -1;
    ArgType type = ArgType::any;
};

namespace detail {
constexpr bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
constexpr bool is_ident(char ch) {
    return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           static_cast<unsigned char>(ch) >= 0x80;
}
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}
// The end of the top-level piece of `s` starting at `from` that ends before one of `stops`
// (brackets and quoted texts are skipped).
constexpr std::size_t piece_end(std::string_view s, std::size_t from, std::string_view stops) {
    int depth = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '\'' || ch == '"') {
            for (++i; i < s.size() && s[i] != ch; ++i)
                if (s[i] == '\\') ++i;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        } else if (depth == 0 && stops.find(ch) != std::string_view::npos) {
            return i;
        }
    }
    return s.size();
}
// The annotation text without blanks, e.g. "str|None".
constexpr ArgType type_of(std::string_view annotation) {
    char buf[64] = {};
    std::size_t n = 0;
    for (char ch : annotation)
        if (!is_space(ch) && n < sizeof buf) buf[n++] = ch;
    std::string_view t(buf, n);
    if (t == "str") return ArgType::str;
    if (t == "str|None" || t == "None|str") return ArgType::str_or_none;
    return ArgType::any;
}
// The parameter `name` of the parameter list `text`; index -1 when it has none.
constexpr Param find_param(std::string_view text, std::string_view name) {
    int index = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = piece_end(text, at, ",");
        std::string_view piece = trim(text.substr(at, end - at));
        at = end + 1;
        if (piece.empty() || piece == "/" || piece == "*") continue;
        while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
        std::size_t len = 0;
        while (len < piece.size() && is_ident(piece[len])) ++len;
        if (piece.substr(0, len) == name) {
            Param p{index, ArgType::any};
            std::string_view rest = trim(piece.substr(len));
            if (!rest.empty() && rest.front() == ':') {
                rest.remove_prefix(1);
                p.type = type_of(rest.substr(0, piece_end(rest, 0, "=")));
            }
            return p;
        }
        ++index;
    }
    return Param{};
}
// Raise the declared type's TypeError (out of line: the error path only).
[[noreturn]] void wrong_arg_type(const char* name, py::handle value);
}  // namespace detail

// A signature text usable at compile time (and as a template argument).
template <std::size_t N>
struct Signature {
    char text[N];
    consteval Signature(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr operator const char*() const { return text; }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
    // The place and declared type of a parameter; a name the text lacks does not compile.
    consteval Param param(std::string_view name) const {
        Param p = detail::find_param(view(), name);
        if (p.index < 0) throw "the signature has no parameter of this name";
        return p;
    }
};

// A parameter name as a template argument.
template <std::size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

// The argument of parameter `P`, checked against its declared type.
template <Signature S, Name P>
inline py::object arg(const Call& c) {
    constexpr Param p = S.param(P.view());
    PyObject* v = c.args[p.index];
    if constexpr (p.type == ArgType::str) {
        if (!PyUnicode_CheckExact(v)) detail::wrong_arg_type(P.text, v);
    } else if constexpr (p.type == ArgType::str_or_none) {
        if (!PyUnicode_CheckExact(v) && v != Py_None) detail::wrong_arg_type(P.text, v);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The arguments of the parameters `Ps`, in that order (checked in that order), as a tuple for a
// structured binding.
template <auto>
using object_for = py::object;
template <Signature S, Name... Ps>
inline std::tuple<object_for<Ps>...> args(const Call& c) {
    return {arg<S, Ps>(c)...};
}

}  // namespace kit
