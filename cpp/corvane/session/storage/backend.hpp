// The storage backend interface as every backend's code sees it: the parameter list of each
// operation (the base class and the backends define their methods with these texts) and the
// arguments' declared types.
//
// The texts carry no annotations (they are the methods' signatures as applications see them), so
// the declared types are checked here, once for all backends: `<operation>_args(c)` reads the
// arguments by name, checks the declared ones in parameter order with kit::require_str (exactly
// a str, or also None where the parameter is optional), and answers them all for a structured
// binding:
//
//     auto [self, session_id, username] = backend::update_username_args(c);
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "module_state.hpp"

namespace backend {

// ---- parameter lists -------------------------------------------------------------------------

constexpr kit::Signature kSelf{"self"};
// consume_session_id, mark_logged_in, mark_logged_out, mark_opened, mark_closed, get_session
constexpr kit::Signature kSession{"self, session_id"};
// peer_host comes before peer_host_type here, while kUpdateIpAddress puts host_type before host,
// so a caller passing these fields by position must follow each list's own order.
constexpr kit::Signature kStartSession{"self, session_id, expiry, peer_host, peer_host_type, peer_port"};
// Only session_id gets a type check in update_expiry_args; expiry passes unchecked, so any object,
// None included, reaches the backend.
constexpr kit::Signature kUpdateExpiry{"self, session_id, expiry"};
constexpr kit::Signature kUpdateUsername{"self, session_id, username"};
constexpr kit::Signature kUpdateIpAddress{"self, session_id, host_type, host, port"};
// The variable operations take db_session_id, the id text that start_session returns, not the
// session token.
constexpr kit::Signature kSetVariable{"self, db_session_id, key, value"};
constexpr kit::Signature kGetVariable{"self, db_session_id, key"};
constexpr kit::Signature kUserByName{"self, username_or_email"};
constexpr kit::Signature kUserByCode{"self, reset_code"};
// username, hashed_password and email have no default; the six address fields default to None.
constexpr kit::Signature kCreateUser{
    "self, username, hashed_password, email, first=None, middle=None, last=None, street=None, city=None, "
    "country=None"};
constexpr kit::Signature kResetPassword{"self, reset_code, hashed_password"};
constexpr kit::Signature kSetResetCode{"self, email, reset_code"};
constexpr kit::Signature kUserProfile{"self, username"};
// Only username has no default; unlike create_user, email is optional here and comes after the
// name fields.
constexpr kit::Signature kUpdateProfile{
    "self, username, first=None, middle=None, last=None, email=None, street=None, city=None, country=None, "
    "zip_code=None, line2=None, sm_img=None, lg_img=None"};

// ---- arguments, declared types checked ------------------------------------------------------

inline auto session_args(const kit::Call& c) {
    // The tuple holds the arguments in the order of the names listed here, which is why
    // std::get<1> below is session_id.
    auto a = kit::args<kSession, "self", "session_id">(c);
    // Without the third argument the check takes the parameter as required, so None is refused as
    // well.
    kit::require_str(std::get<1>(a), "session_id");
    return a;
}

inline auto start_session_args(const kit::Call& c) {
    auto a = kit::args<kStartSession, "self", "session_id", "expiry", "peer_host", "peer_host_type", "peer_port">(c);
    // The binding is by reference into a, so the checks read the same objects that are returned.
    auto& [self, session_id, expiry, peer_host, peer_host_type, peer_port] = a;
    // session_id is required and the three peer fields may be None; expiry is not checked at all.
    kit::require_str(session_id, "session_id");
    kit::require_str(peer_host, "peer_host", true);
    kit::require_str(peer_host_type, "peer_host_type", true);
    kit::require_str(peer_port, "peer_port", true);
    return a;
}

inline auto update_expiry_args(const kit::Call& c) {
    auto a = kit::args<kUpdateExpiry, "self", "session_id", "expiry">(c);
    kit::require_str(std::get<1>(a), "session_id");
    return a;
}

inline auto update_username_args(const kit::Call& c) {
    auto a = kit::args<kUpdateUsername, "self", "session_id", "username">(c);
    // session_id must be a str; the new user name is checked the same way.
    kit::require_str(std::get<1>(a), "session_id");
    kit::require_str(std::get<2>(a), "username");
    return a;
}

inline auto update_ip_address_args(const kit::Call& c) {
    auto a = kit::args<kUpdateIpAddress, "self", "session_id", "host_type", "host", "port">(c);
    auto& [self, session_id, host_type, host, port] = a;
    // Same split as start_session: the session id is required and every peer field may be None.
    kit::require_str(session_id, "session_id");
    kit::require_str(host_type, "host_type", true);
    kit::require_str(host, "host", true);
    kit::require_str(port, "port", true);
    return a;
}

inline auto set_variable_args(const kit::Call& c) {
    // value is never checked: a backend may be handed any object to keep.
    auto a = kit::args<kSetVariable, "self", "db_session_id", "key", "value">(c);
    kit::require_str(std::get<1>(a), "db_session_id");
    kit::require_str(std::get<2>(a), "key");
    return a;
}

inline auto get_variable_args(const kit::Call& c) {
    auto a = kit::args<kGetVariable, "self", "db_session_id", "key">(c);
    kit::require_str(std::get<1>(a), "db_session_id");
    kit::require_str(std::get<2>(a), "key");
    return a;
}

inline auto user_by_name_args(const kit::Call& c) {
    auto a = kit::args<kUserByName, "self", "username_or_email">(c);
    // One text serves both lookups; the backend decides whether it is a name or an address.
    kit::require_str(std::get<1>(a), "username_or_email");
    return a;
}

inline auto user_by_code_args(const kit::Call& c) {
    auto a = kit::args<kUserByCode, "self", "reset_code">(c);
    kit::require_str(std::get<1>(a), "reset_code");
    return a;
}

inline auto create_user_args(const kit::Call& c) {
    auto a = kit::args<kCreateUser, "self", "username", "hashed_password", "email", "first", "middle", "last",
                       "street", "city", "country">(c);
    auto& [self, username, hashed_password, email, first, middle, last, street, city, country] = a;
    // The three fields without a default are required; each optional field may also be None.
    kit::require_str(username, "username");
    kit::require_str(hashed_password, "hashed_password");
    kit::require_str(email, "email");
    kit::require_str(first, "first", true);
    kit::require_str(middle, "middle", true);
    kit::require_str(last, "last", true);
    kit::require_str(street, "street", true);
    kit::require_str(city, "city", true);
    kit::require_str(country, "country", true);
    return a;
}

inline auto reset_password_args(const kit::Call& c) {
    auto a = kit::args<kResetPassword, "self", "reset_code", "hashed_password">(c);
    // Both the code and the new hash must be str, None refused.
    kit::require_str(std::get<1>(a), "reset_code");
    kit::require_str(std::get<2>(a), "hashed_password");
    return a;
}

inline auto set_reset_code_args(const kit::Call& c) {
    auto a = kit::args<kSetResetCode, "self", "email", "reset_code">(c);
    kit::require_str(std::get<1>(a), "email");
    kit::require_str(std::get<2>(a), "reset_code");
    return a;
}

inline auto user_profile_args(const kit::Call& c) {
    auto a = kit::args<kUserProfile, "self", "username">(c);
    kit::require_str(std::get<1>(a), "username");
    return a;
}

inline auto update_profile_args(const kit::Call& c) {
    auto a = kit::args<kUpdateProfile, "self", "username", "first", "middle", "last", "email", "street", "city",
                       "country", "zip_code", "line2", "sm_img", "lg_img">(c);
    auto& [self, username, first, middle, last, email, street, city, country, zip_code, line2, sm_img, lg_img] = a;
    // username is the only required str; every profile field may also be None.
    kit::require_str(username, "username");
    kit::require_str(first, "first", true);
    kit::require_str(middle, "middle", true);
    kit::require_str(last, "last", true);
    kit::require_str(email, "email", true);
    kit::require_str(street, "street", true);
    kit::require_str(city, "city", true);
    kit::require_str(country, "country", true);
    kit::require_str(zip_code, "zip_code", true);
    kit::require_str(line2, "line2", true);
    kit::require_str(sm_img, "sm_img", true);
    kit::require_str(lg_img, "lg_img", true);
    return a;
}

}  // namespace backend
