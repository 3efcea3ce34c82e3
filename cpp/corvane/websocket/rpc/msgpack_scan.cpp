// The scan of msgpack_scan.hpp. It walks the frame as the library's parser does: one object, read
// front to back, container headers opening levels that close when their items are read. It claims
// a refusal only where the library certainly raises (sooner or later in the frame, with whatever
// error comes first); wherever the library would accept, the walk reaches the end of the one
// object exactly at the end of the frame.
#include "msgpack_scan.hpp"

#include <cstring>

namespace rpc {
namespace {

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Whether s[0..n) is ASCII (the usual text of a call): eight bytes at a time, then the rest.
inline bool is_ascii(const std::uint8_t* s, std::size_t n) {
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        acc |= w;
    }
    std::uint8_t tail = 0;
    for (; i < n; ++i) tail |= s[i];
    return ((acc & 0x8080808080808080ULL) | (tail & 0x80)) == 0;
}

// Whether s[0..n) is UTF-8 as Python's strict decoder accepts it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_utf8(const std::uint8_t* s, std::size_t n) {
    if (is_ascii(s, n)) return true;
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (c < 0xC2) return false;
        if (c < 0xE0) {
            more = 1;
        } else if (c < 0xF0) {
            more = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c < 0xF5) {
            more = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i - 1 < static_cast<std::size_t>(more)) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (int k = 2; k <= more; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += 1 + more;
    }
    return true;
}

// Whether an extension of type `code` with `data` is decoded by the library's defaults (the
// default hook takes the codes 0 to 127; -1 is a timestamp of 4, 8 or 12 bytes whose
// nanoseconds stay below one second).
bool ext_ok(int code, const std::uint8_t* data, std::size_t n) {
    if (code >= 0) return true;
    if (code != -1) return false;
    if (n == 4) return true;
    if (n == 8) return (be(data, 8) >> 34) < 1000000000ULL;
    if (n == 12) return be(data, 4) < 1000000000ULL;
    return false;
}

struct Level {
    std::uint64_t left;  // items still to read (a map counts keys and values)
    bool map;
};

// What a type byte starts, and whether it may be a map key (text or bytes).
enum Kind : std::uint8_t {
    kScalar,    // fixint, nil, false, true: nothing follows
    kFixMap,    // count in the byte
    kFixArray,  // count in the byte
    kFixStr,    // length in the byte
    kStr,       // length in the next `arg` bytes
    kBin,       // length in the next `arg` bytes
    kExt,       // length in the next `arg` bytes, then the type code
    kFixExt,    // the type code, then `arg` bytes
    kFixed,     // `arg` bytes of number
    kArray,     // count in the next `arg` bytes
    kMap,       // count in the next `arg` bytes
    kReserved,  // 0xC1
};
struct TypeInfo {
    Kind kind;
    std::uint8_t arg;
    bool key_ok;
};

constexpr TypeInfo type_info(int b) {
    if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) return {kScalar, 0, false};
    if (b <= 0x8F) return {kFixMap, 0, false};
    if (b <= 0x9F) return {kFixArray, 0, false};
    if (b <= 0xBF) return {kFixStr, 0, true};
    if (b == 0xC1) return {kReserved, 0, false};
    if (b >= 0xC4 && b <= 0xC6) return {kBin, std::uint8_t(1 << (b - 0xC4)), true};
    if (b >= 0xC7 && b <= 0xC9) return {kExt, std::uint8_t(1 << (b - 0xC7)), false};
    if (b >= 0xCA && b <= 0xD3) {
        constexpr std::uint8_t widths[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
        return {kFixed, widths[b - 0xCA], false};
    }
    if (b >= 0xD4 && b <= 0xD8) return {kFixExt, std::uint8_t(1 << (b - 0xD4)), false};
    if (b >= 0xD9 && b <= 0xDB) return {kStr, std::uint8_t(1 << (b - 0xD9)), true};
    if (b == 0xDC || b == 0xDD) return {kArray, std::uint8_t(b == 0xDC ? 2 : 4), false};
    return {kMap, std::uint8_t(b == 0xDE ? 2 : 4), false};  // 0xDE, 0xDF
}

struct TypeTable {
    TypeInfo t[256];
    constexpr TypeTable() : t{} {
        for (int b = 0; b < 256; ++b) t[b] = type_info(b);
    }
};
constexpr TypeTable kTypes;

}  // namespace

bool msgpack_refuses(const std::uint8_t* p, std::size_t n) {
    Level stack[kMsgpackMaxDepth];
    int depth = 0;
    std::size_t i = 0;
    for (;;) {
        if (i >= n) return true;  // empty or truncated
        const std::uint8_t b = p[i++];
        const TypeInfo t = kTypes.t[b];
        // a map key must be text or bytes (strict map keys)
        if (depth > 0 && stack[depth - 1].map && stack[depth - 1].left % 2 == 0 && !t.key_ok) return true;

        std::uint64_t count = 0;  // items of a container header
        bool container = false, map = false;
        switch (t.kind) {
        case kScalar:
            break;
        case kFixMap:
            container = map = true;
            count = b & 0x0F;
            break;
        case kFixArray:
            container = true;
            count = b & 0x0F;
            break;
        case kFixStr: {
            std::size_t len = b & 0x1F;
            if (n - i < len || !is_utf8(p + i, len)) return true;
            i += len;
            break;
        }
        case kStr:
        case kBin: {
            if (n - i < t.arg) return true;
            std::uint64_t len = be(p + i, t.arg);
            i += t.arg;
            if (n - i < len) return true;
            if (t.kind == kStr && !is_utf8(p + i, static_cast<std::size_t>(len))) return true;
            i += static_cast<std::size_t>(len);
            break;
        }
        case kExt:
        case kFixExt: {
            std::uint64_t len = t.arg;
            if (t.kind == kExt) {
                if (n - i < t.arg) return true;
                len = be(p + i, t.arg);
                i += t.arg;
            }
            if (n - i < 1 + len) return true;
            int code = static_cast<std::int8_t>(p[i]);
            if (!ext_ok(code, p + i + 1, static_cast<std::size_t>(len))) return true;
            i += 1 + static_cast<std::size_t>(len);
            break;
        }
        case kFixed:
            if (n - i < t.arg) return true;
            i += t.arg;
            break;
        case kArray:
        case kMap:
            if (n - i < t.arg) return true;
            container = true;
            map = t.kind == kMap;
            count = be(p + i, t.arg);
            i += t.arg;
            break;
        case kReserved:
            return true;
        }

        if (container) {
            if (depth >= kMsgpackMaxDepth) return true;  // StackError
            std::uint64_t items = map ? 2 * count : count;
            if (items > n - i) return true;  // every item takes a byte at least
            if (items > 0) {
                stack[depth++] = Level{items, map};
                continue;
            }
        }
        // one item is complete: close the levels it completes
        for (;;) {
            if (depth == 0) return i != n;  // bytes after the object
            if (--stack[depth - 1].left > 0) break;
            --depth;
        }
    }
}

}  // namespace rpc
