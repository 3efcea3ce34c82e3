// The step between the opening handshake and the first frame: a connection that negotiated
// permessage-deflate gets an inflation bounded by its own payload limits (compression.hpp), so
// maxMessagePayloadSize and maxFramePayloadSize hold for inflated messages and frames as they
// hold for uncompressed ones. Connections without compression are left exactly as they are.
//
// This overrides autobahn's internal _onOpen, which runs once the handshake has chosen the
// extension and before any frame is read, and then calls the application's onOpen.
#include "rpc.hpp"
#include "compression.hpp"
#include "args.hpp"

namespace rpc {
namespace {

constexpr kit::Signature kOnOpenSig{"self"};
py::object on_open(kit::Call& c) {
    py::object self = kit::arg<kOnOpenSig, "self">(c);
    kit::bound_inflation(self);
    return super_of(self, c.fn, "_onOpen").attr("_onOpen")();
}

constexpr kit::Member kOnOpenMember{"_onOpen", kOnOpenSig, on_open, kit::plain,
    "Called by the WebSocket library once the opening handshake has completed, before the\n"
    "first frame is read.\n\n"
    "With permessage-deflate in use, bounds the inflation of every message and frame to the\n"
    "connection's maxMessagePayloadSize and maxFramePayloadSize; then runs the library's own\n"
    "step, which calls onOpen."};

}  // namespace

KIT_PIECE(rpc::members(), kOnOpenMember.name, rpc::method_piece<kOnOpenMember>);

}  // namespace rpc
