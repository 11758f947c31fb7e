/*
 * Connects the route table to the access operations. Thin adapters give remove_pairing and
 * issue_public_credentials the common AccessOperation signature. run_access_route sweeps the store
 * and then dispatches a signed request. caller_standing ranks a signed caller using store lookups
 * and the route's holder check.
 */
#include "access/routes.hpp"

namespace vemo {

ApiResult remove_pairing_by_owner(AccessStore& store, std::string_view caller_key, const json& body,
                                  std::uint64_t now) {
    return remove_pairing(store, caller_key, body, now, true);
}

ApiResult remove_own_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    return remove_pairing(store, caller_key, body, now, false);
}

ApiResult public_credentials_route(AccessStore& store, std::string_view, const json& body, std::uint64_t now) {
    return issue_public_credentials(store, body, now);
}

ApiResult read_node_status(AccessStore& store, std::string_view, const json&, std::uint64_t) {
    const AccessConfig& c = store.config;
    json status = json::object();
    status["audience"] = c.audience ? json(*c.audience) : json(nullptr);
    status["endpoint"] = c.endpoint;
    // Once ready, the message is a fixed sentence; otherwise it is the head's status sentence.
    status["message"] = c.ready ? std::string("Ready to pair with Gallivon.") : c.status;
    // privateRelay is true exactly when an audience is set.
    status["privateRelay"] = c.audience.has_value();
    status["ready"] = c.ready;
    return reply(std::move(status));
}

Standing caller_standing(const AccessStore& store, const OwnerRoute* route, std::string_view caller_key,
                         const json& body, std::uint64_t now) {
    // Checks run from strongest standing to weakest, and the route's holder check is tried only
    // for a caller that is neither known nor a live member.
    if (store.is_known_key(caller_key)) return Standing::own;
    if (store.is_live_member(caller_key, now)) return Standing::somebody;
    if (route && route->holder && route->holder(store, caller_key, body, now)) return Standing::somebody;
    return Standing::nobody;
}

ApiResult run_access_route(AccessStore& store, const OwnerRoute* route, std::string_view caller_key, const json& body,
                           std::uint64_t now) {
    // The sweep runs before the body check, so even a rejected request clears expired entries.
    store.sweep_expired(now);
    if (!body.is_object()) return fail(400, msg::invalid_request);
    // Open routes and node-only rows with a null operation get 404 here, the same as unknown
    // paths.
    if (!route || route->access != RouteAccess::signed_post || !route->operation) return fail(404, msg::not_found);
    return route->operation(store, caller_key, body, now);
}

ApiResult handle_access_request(AccessStore& store, std::string_view path, std::string_view caller_key,
                                const json& body, std::uint64_t now) {
    return run_access_route(store, find_signed_route(path), caller_key, body, now);
}

}  // namespace vemo
