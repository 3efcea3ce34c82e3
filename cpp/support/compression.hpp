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
