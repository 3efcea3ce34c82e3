#include "compression.hpp"

namespace kit {
namespace {
using namespace pyops;

// A class of autobahn's compression module (imported when first needed).
py::object compress_attr(const char* name) { return get_attr(sys_module("autobahn.websocket.compress"), name); }
}  // namespace

py::object accept_deflate(py::handle offers) {
    py::object offer_type = compress_attr("PerMessageDeflateOffer");
    for (py::handle offer : offers)
        if (is_instance(offer, offer_type)) return compress_attr("PerMessageDeflateOfferAccept")(offer);
    return py::none();
}

py::object get_compression_offers(Call&) {
    py::list offers;
    offers.append(compress_attr("PerMessageDeflateOffer")());
    return offers;
}

py::object accept_compression_offer(Call& c) {
    py::object offer = arg<kAcceptCompressionOfferParams, "offer">(c);
    if (is_instance(offer, compress_attr("PerMessageDeflateOffer")))
        return compress_attr("PerMessageDeflateOfferAccept")(offer);
    return py::none();
}

}  // namespace kit
