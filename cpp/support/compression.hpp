// permessage-deflate negotiation for WebSocket server factories: what a factory offers, and which
// of a client's offers it accepts. One implementation for every factory class of the package.
//
// A factory class takes both methods from its member table:
//
//     const kit::Member kMembers[] = {
//         ...,
//         kit::kGetCompressionOffers,
//         kit::kAcceptCompressionOffer,
//     };
//
// and a server accepts a client's offers with kit::accept_deflate(offers), the function a module
// exposes as its perMessageCompressionAccept callback.
//
// Once a connection has negotiated permessage-deflate, kit::bound_inflation(connection) holds
// the inflated messages and frames to the connection's payload limits (see below).
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"

namespace kit {

// The first PerMessageDeflateOffer of `offers` (any iterable), accepted as a
// PerMessageDeflateOfferAccept; None when no offer is one.
py::object accept_deflate(py::handle offers);

// get_compression_offers(self): a new list with one PerMessageDeflateOffer.
py::object get_compression_offers(Call& c);
// accept_compression_offer(self, offer): a PerMessageDeflateOfferAccept for a
// PerMessageDeflateOffer, else None.
py::object accept_compression_offer(Call& c);

// Bounded inflation for a WebSocket connection (autobahn) whose opening handshake has just put a
// PerMessageDeflate extension in `_perMessageCompress`; any other extension, or none, is left
// as it is.
//
// autobahn holds maxMessagePayloadSize and maxFramePayloadSize against the compressed lengths
// only, and inflates whatever arrives. Here the extension's three decompression methods are
// replaced (on the extension object) by ones that inflate each piece of frame data at most one
// octet past the room the connection's limits leave in the current message and frame. When a
// message or a frame inflates past a limit (0 means none, as in autobahn; a max_message_size the
// extension was accepted with counts as one more message limit), the rest is never
// inflated: the connection is failed through autobahn's own path for an oversized message,
// _max_message_size_exceeded (close code 1009), and the pieces return empty, so nothing of that
// message reaches onMessage. Limits are read from the connection at each new frame. The
// inflation context carries over from message to message as the extension's would (context
// takeover), unless the client asked for none. Once the connection has been failed, for this or
// any other reason, nothing more is inflated. The replacements hold the connection weakly.
void bound_inflation(py::handle connection);

inline constexpr Signature kGetCompressionOffersParams{"self"};
inline constexpr Signature kAcceptCompressionOfferParams{"self, offer"};

// The two methods as members of a factory class (with their parameter lists and docstrings).
inline constexpr Member kGetCompressionOffers{"get_compression_offers", kGetCompressionOffersParams,
                                              get_compression_offers, plain,
                                              "The compression offers this side makes.\n\n"
                                              ":return: a new list with one PerMessageDeflateOffer"};
inline constexpr Member kAcceptCompressionOffer{
    "accept_compression_offer", kAcceptCompressionOfferParams, accept_compression_offer, plain,
    "Accept a client's permessage-deflate offer.\n\n"
    ":param offer: one compression offer\n"
    ":return: a PerMessageDeflateOfferAccept for a PerMessageDeflateOffer, else None"};

}  // namespace kit
