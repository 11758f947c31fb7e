#pragma once
// The access API: its operations and the one table of the owner API's routes.
//
// Every operation runs on a store that the caller has locked and swept, with the verified caller
// key (64 lower-case hex), the request body and the current UNIX second. A change to what the
// state file holds is saved before it is answered; when the save fails the change is undone and
// the route answers 503.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/api_error.hpp"
#include "access/store.hpp"

namespace vemo {

// Pairings.
ApiResult create_pairing_offer(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult list_pairings(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult claim_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// The body's "code" is one a claim would take now.
bool holds_claimable_offer(const AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// by_owner: "/v1/pairings/remove"; otherwise the paired device removes its own pairing.
ApiResult remove_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now,
                         bool by_owner);
ApiResult remove_pairing_by_owner(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult remove_own_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// An owner fixes the endpoint that offers, claims and grants hand out.
ApiStatus set_transport_endpoint(AccessStore& store, std::string_view caller_key, std::string_view endpoint);

// Grants and members.
ApiResult create_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult remove_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult vouch_for_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult update_grant_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);

// TURN credentials for a grant's participant, valid at most 300 s.
ApiResult issue_credentials(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// The node is ready and the body's "grant" names a live grant open to callers that are not its
// members, with room for this caller among its recent devices: what issue_credentials serves
// anyone with. Bounded by the grants' recent devices, as the credentials are.
bool holds_open_grant(const AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// The unsigned public route (after its body limit and check_public_rate_limit): 3600 s.
ApiResult issue_public_credentials(AccessStore& store, const json& body, std::uint64_t now);
ApiResult public_credentials_route(AccessStore& store, std::string_view caller_key, const json& body,
                                   std::uint64_t now);

// What the owner page polls: the head's readiness, endpoint, audience and status sentence.
ApiResult read_node_status(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);

// How the local HTTP server takes a route.
enum class RouteAccess : std::uint8_t {
    signed_post,  // POST with a signed "authorization" header; the caller key is its signer
    open_post,    // POST without a signature, under its own rate limit; any origin may call it
    open_get,     // GET without a body
};

// What a running private node does around a route's operation. The access store knows no node;
// the service carries these out.
enum class NodeFollowUp : std::uint8_t {
    none,
    pairing_relays,    // first, over HTTP: point the control channel at the chosen relays, wait for them
    peer_routes,       // the whole route: the node's peer directory and peer table
    node_advert,       // the reply carries the node's signed advert as "node"
    prune_route_sets,  // the removed pairing's route sets go, and the mesh is told
    control_ready,     // the reply says whether the node's control channel is live
};

using AccessOperation = ApiResult (*)(AccessStore&, std::string_view caller_key, const json& body, std::uint64_t now);
// Whether the route serves a caller that is nobody's own and no grant's member by what its body
// holds.
using HolderCheck = bool (*)(const AccessStore&, std::string_view caller_key, const json& body, std::uint64_t now);

struct OwnerRoute {
    std::string_view path;  // exact, case-sensitive
    RouteAccess access;
    bool control;               // the control channel may carry it
    bool supervised;            // supervised mode serves it (over its control channel)
    std::size_t body_limit;     // bytes, over HTTP and as compact JSON
    AccessOperation operation;  // nullptr: the node follow-up is the whole route
    NodeFollowUp node;
    HolderCheck holder;  // nullptr: the route serves only the owner's own and grant members
};

inline constexpr std::size_t max_signed_body = 8192;
inline constexpr std::size_t max_public_body = 256;

// Every path that the local HTTP server, the control channel and supervised mode answer besides
// the owner page's files. A signed POST to a path not listed here passes the whole signed
// pipeline and is then answered 404 "Not found.". ctl: the control channel may carry it;
// sup: supervised mode serves it.
consteval std::array<OwnerRoute, 13> owner_route_table() {
    using enum RouteAccess;
    using enum NodeFollowUp;
    constexpr bool yes = true, no = false;
    // clang-format off
    return {{
    // path                       access       ctl  sup  body limit       operation                 node follow-up     holder
    {"/v1/status",                open_get,    no,  no,  0,               read_node_status,         control_ready,     nullptr},
    {"/v1/public/credentials",    open_post,   no,  no,  max_public_body, public_credentials_route, none,              nullptr},
    {"/v1/pairings",              signed_post, no,  no,  max_signed_body, create_pairing_offer,     pairing_relays,    nullptr},
    {"/v1/pairings/list",         signed_post, no,  no,  max_signed_body, list_pairings,            none,              nullptr},
    {"/v1/pairings/claim",        signed_post, yes, no,  max_signed_body, claim_pairing,            none,              holds_claimable_offer},
    {"/v1/pairings/remove",       signed_post, no,  no,  max_signed_body, remove_pairing_by_owner,  prune_route_sets,  nullptr},
    {"/v1/pairings/remove-self",  signed_post, yes, no,  max_signed_body, remove_own_pairing,       prune_route_sets,  nullptr},
    {"/v1/grants",                signed_post, yes, yes, max_signed_body, create_grant,             node_advert,       nullptr},
    {"/v1/grants/remove",         signed_post, no,  no,  max_signed_body, remove_grant,             none,              nullptr},
    {"/v1/grants/vouch",          signed_post, yes, yes, max_signed_body, vouch_for_devices,        none,              nullptr},
    {"/v1/grants/devices",        signed_post, yes, yes, max_signed_body, update_grant_devices,     none,              nullptr},
    {"/v1/credentials",           signed_post, yes, yes, max_signed_body, issue_credentials,        node_advert,       holds_open_grant},
    {"/v1/peers",                 signed_post, yes, no,  max_signed_body, nullptr,                  peer_routes,       nullptr},
    }};
    // clang-format on
}
inline constexpr std::array<OwnerRoute, 13> owner_routes = owner_route_table();

constexpr const OwnerRoute* find_owner_route(std::string_view path) {
    for (const OwnerRoute& route : owner_routes)
        if (route.path == path) return &route;
    return nullptr;
}

// The row of a signed route; nullptr for every other path, which the access API answers 404.
constexpr const OwnerRoute* find_signed_route(std::string_view path) {
    const OwnerRoute* route = find_owner_route(path);
    return route && route->access == RouteAccess::signed_post ? route : nullptr;
}

// The paths of the rows whose column holds, worked out while compiling: a layer that only needs
// the path list (the control channel's codec) takes no access code with it.
template <bool OwnerRoute::*column>
consteval auto owner_paths_where() {
    constexpr auto count =
        static_cast<std::size_t>(std::ranges::count_if(owner_routes, [](const OwnerRoute& r) { return r.*column; }));
    std::array<std::string_view, count> paths{};
    std::size_t at = 0;
    for (const OwnerRoute& route : owner_routes)
        if (route.*column) paths[at++] = route.path;
    return paths;
}

// The caller's standing for a signed request (route nullptr: a path outside the table): the
// owner's own by key; somebody when it is a live grant member, or when the route serves it by what
// its body holds; else nobody. Reads the expiry times itself, so the store need not be swept.
// Every population of somebody is bounded (grant members, recent devices, offers), so the tables
// that admit them past their caps stay bounded too.
Standing caller_standing(const AccessStore& store, const OwnerRoute* route, std::string_view caller_key,
                         const json& body, std::uint64_t now);

// A signed route's operation: sweeps, refuses a body that is not an object, and runs it; a path
// outside the table, or a route that only a node answers, is 404 "Not found.".
ApiResult run_access_route(AccessStore& store, const OwnerRoute* route, std::string_view caller_key, const json& body,
                           std::uint64_t now);
// run_access_route for the signed route of that exact path.
ApiResult handle_access_request(AccessStore& store, std::string_view path, std::string_view caller_key,
                                const json& body, std::uint64_t now);

}  // namespace vemo
