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

// Whether s[0..n) is UTF-8 as Python's strict decoder accepts it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_utf8(const std::uint8_t* s, std::size_t n) {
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

}  // namespace

bool msgpack_refuses(const std::uint8_t* p, std::size_t n) {
    Level stack[kMsgpackMaxDepth];
    int depth = 0;
    std::size_t i = 0;
    for (;;) {
        if (i >= n) return true;  // empty or truncated
        const std::uint8_t b = p[i++];
        const std::size_t rest = n - i;
        // a map key must be text or bytes (strict map keys)
        if (depth > 0 && stack[depth - 1].map && stack[depth - 1].left % 2 == 0) {
            bool text_or_bytes = (b >= 0xA0 && b <= 0xBF) || (b >= 0xD9 && b <= 0xDB) || (b >= 0xC4 && b <= 0xC6);
            if (!text_or_bytes) return true;
        }

        std::uint64_t count = 0;  // items of a container header
        bool container = false, map = false;
        if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) {
            // fixint, nil, false, true
        } else if (b <= 0x8F) {
            container = map = true;
            count = b & 0x0F;
        } else if (b <= 0x9F) {
            container = true;
            count = b & 0x0F;
        } else if (b <= 0xBF || (b >= 0xD9 && b <= 0xDB)) {  // text
            std::uint64_t len;
            if (b <= 0xBF) {
                len = b & 0x1F;
            } else {
                int w = 1 << (b - 0xD9);
                if (rest < static_cast<std::size_t>(w)) return true;
                len = be(p + i, w);
                i += w;
            }
            if (n - i < len) return true;
            if (!is_utf8(p + i, static_cast<std::size_t>(len))) return true;
            i += static_cast<std::size_t>(len);
        } else if (b == 0xC1) {
            return true;  // reserved
        } else if (b >= 0xC4 && b <= 0xC6) {  // bin
            int w = 1 << (b - 0xC4);
            if (rest < static_cast<std::size_t>(w)) return true;
            std::uint64_t len = be(p + i, w);
            i += w;
            if (n - i < len) return true;
            i += static_cast<std::size_t>(len);
        } else if ((b >= 0xC7 && b <= 0xC9) || (b >= 0xD4 && b <= 0xD8)) {  // ext, fixext
            std::uint64_t len;
            if (b >= 0xD4) {
                len = std::uint64_t(1) << (b - 0xD4);
            } else {
                int w = 1 << (b - 0xC7);
                if (rest < static_cast<std::size_t>(w)) return true;
                len = be(p + i, w);
                i += w;
            }
            if (n - i < 1 + len) return true;
            int code = static_cast<std::int8_t>(p[i]);
            if (!ext_ok(code, p + i + 1, static_cast<std::size_t>(len))) return true;
            i += 1 + static_cast<std::size_t>(len);
        } else if (b >= 0xCA && b <= 0xD3) {  // float32/64, uint8-64, int8-64
            static const std::uint8_t widths[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
            std::size_t w = widths[b - 0xCA];
            if (rest < w) return true;
            i += w;
        } else {  // 0xDC-0xDF: array16/32, map16/32
            int w = (b == 0xDC || b == 0xDE) ? 2 : 4;
            if (rest < static_cast<std::size_t>(w)) return true;
            container = true;
            map = b >= 0xDE;
            count = be(p + i, w);
            i += w;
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
