// A bounded scan of a msgpack frame that tells, without building any object, whether the msgpack
// library's `unpackb` (called with its defaults, as the frame intake calls it) will refuse it.
//
// The library (msgpack 1.0.3's extension) does not release the arrays and maps it has begun when
// it gives up on a frame: every refused frame that nests costs the process the containers it had
// opened (80 KB for a 2 KB frame nested past the library's depth limit, far more for a truncated
// frame of wide arrays, which the library allocates in full from their headers). The frame
// intake answers a frame the scan refuses as it answers any binary frame that does not unpack,
// without handing it to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpc {

// The most arrays and maps the library keeps open at once: a container header met while this many
// are open (an empty one included) makes it refuse the frame with StackError.
constexpr int kMsgpackMaxDepth = 1024;

// True only when `unpackb(data)` is certain to raise: the frame is empty or truncated, uses the
// reserved type byte, nests deeper than kMsgpackMaxDepth, holds a text that is not UTF-8, a map
// key that is neither text nor bytes, a timestamp extension that does not decode, an extension
// with another negative type code, or bytes after the first object. False for every frame the
// library accepts. The scan reads each byte at most once and keeps kMsgpackMaxDepth counters.
bool msgpack_refuses(const std::uint8_t* data, std::size_t len);

}  // namespace rpc
