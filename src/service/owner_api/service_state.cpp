/*
 * Serves the access API behind the signed HTTP routes and both control transports. A request's
 * body size is checked without a lock; then, under the store's lock, expired entries are swept,
 * the caller key is rate-limited, the route's operation runs, and its node follow-up acts on the
 * running node. ServiceState pairs the store mutex with the node slot, and node() copies the node
 * reference out so the slot's lock is held only briefly. apply_peer_routes validates a set of peer
 * adverts and replaces the node's peer table as a whole. cached_peer_advert and SupervisedHandler
 * each keep one advert and reuse it for a limited time.
 */
#include "service/owner_api/service_state.hpp"

#include <set>

#include "access/checks.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "service/owner_api/node_handle.hpp"

namespace vemo {
namespace {

// A value that is not a string fails, as does a string that is not 64 hex digits.
bool is_lower_hex64(const json& value) {
    auto s = as_string(value);
    return s && is_hex64(*s);
}

// Every element of "peers" read as an event.
std::optional<std::vector<link::Event>> parse_peer_routes(const json* peers) {
    // All or nothing: one element that fails to parse rejects the whole list, while an empty array
    // gives an empty, valid list.
    if (!peers || !peers->is_array()) return std::nullopt;
    std::vector<link::Event> events;
    events.reserve(peers->size());
    for (const auto& item : *peers) {
        auto event = link::event_from_json(item);
        if (!event) return std::nullopt;
        events.push_back(std::move(*event));
    }
    return events;
}

// A paired device publishes which peer nodes its call may use.
ApiResult handle_peers(AccessStore& store, const std::shared_ptr<NodeHandle>& node, std::string_view caller,
                       const json& body, std::uint64_t now) {
    if (!node) return api_error(404, msg::not_found);
    const json* pairing = body.is_object() ? find_field(body, "pairing") : nullptr;
    auto pairing_id = pairing ? as_string(*pairing) : std::nullopt;
    if (!pairing_id) return api_error(400, msg::invalid_request);
    // Ownership of the pairing is checked before any other field is read, so a stranger's request
    // fails with 403 however malformed its other fields are.
    if (!store.is_own_pairing(*pairing_id, caller)) return api_error(403, msg::not_paired);
    const json* scope = find_field(body, "scope");
    const json* device = find_field(body, "device");
    if (!scope || !device || !is_lower_hex64(*scope) || !is_lower_hex64(*device))
        return api_error(400, msg::invalid_request);
    auto events = parse_peer_routes(find_field(body, "peers"));
    if (!events) return api_error(400, "Invalid peer routes.");

    // The directory lock is taken after the store's lock, following the lock order, and is held
    // until the function returns.
    auto directory = node->directory.lock();
    if (!directory) return unavailable();
    // Changes are made to a copy, so a refused update or a failed apply leaves the live directory
    // untouched; the copy is committed only once both succeed.
    link::PeerDirectory copy = **directory;

    const json* revision_value = find_field(body, "revision");
    auto revision = revision_value ? as_u64(*revision_value) : std::nullopt;
    if (!revision) return api_error(400, "Invalid peer revision.");

    // The name is "<pairing id>:" followed by the SHA-256 hex of "scope:device", so pairing "p1"
    // gives "p1:" plus 64 hex digits; prune_route_sets relies on the text before the first colon
    // being the pairing id.
    std::string name = std::string(*pairing_id) + ":" +
                       sha256_hex(std::string(*as_string(*scope)) + ":" + std::string(*as_string(*device)));
    if (!link::update_peer_directory(copy, name, *revision, std::move(*events), now))
        return api_error(403, "Peer routes were refused.");
    if (!apply_peer_routes(*node, link::list_peers(copy, now), now)) return api_error(503, msg::node_connecting);
    **directory = std::move(copy);

    json reply = json::object();
    // A node without a connected-peer counter reports 0.
    reply["connectedPeers"] = node->connected_peers ? node->connected_peers->load() : 0;
    reply["ok"] = true;
    return {in_place_value, std::move(reply)};
}

// Drops the route sets of pairings that no longer exist.
void prune_route_sets(link::PeerDirectory& directory, const AccessStore& store) {
    // A name without a colon is also removed, because it cannot be matched to any pairing.
    for (const std::string& name : directory.route_set_names()) {
        auto colon = name.find(':');
        if (colon == std::string::npos || !store.pairs.contains(std::string_view(name).substr(0, colon)))
            directory.remove_route_set(name);
    }
}

// Success is a 200 with the result as its body; an error keeps its status, with {"error": message}
// as the body.
link::ControlReply reply_of(const ApiResult& result) {
    if (result) return link::ControlReply{200, *result};
    json body = json::object();
    body["error"] = result.error().message;
    return link::ControlReply{result.error().status, std::move(body)};
}

}  // namespace

std::string sha256_hex(std::string_view text) { return hex_encode(sha256(as_bytes(text))); }

ServiceState::ServiceState(AccessStore s) : store(std::move(s)), node_slot() {}

// The read lock is held only while the shared pointer is copied; when no node runs, the result is
// a success holding an empty pointer.
Result<std::shared_ptr<NodeHandle>, ApiError> ServiceState::node() {
    auto slot = node_slot.read();
    if (!slot) return unavailable();
    return **slot;
}

link::ControlReply ServiceState::handle(const link::ControlRequest& request, std::uint64_t now) {
    return reply_of(handle_control_request(*this, request.sender, request.path, request.body, now));
}

std::optional<bool> ServiceState::is_known_sender(std::string_view sender) {
    auto guard = store.lock();
    // A poisoned lock gives an engaged false rather than nullopt.
    return guard && (**guard).is_known_key(sender);
}

bool control_ready(const std::shared_ptr<NodeHandle>& node) {
    if (!node) return false;
    auto link = node->control();
    // live_relays is a callable that may be empty; the channel counts as ready only when it
    // reports at least one live relay.
    return link && link->live_relays && link->live_relays() > 0;
}

ApiStatus check_control_body(const OwnerRoute* route, const json& body) {
    // The size is measured on the compact JSON text, not on the bytes that arrived.
    std::size_t limit = route ? route->body_limit : max_signed_body;
    if (write_json(body).size() > limit) return api_error(413, msg::request_too_large);
    return {};
}

ApiResult answer_control_request(AccessStore& store, ServiceState& state, const OwnerRoute* route,
                                 std::string_view caller, const json& body, std::uint64_t now) {
    // Sweeping first keeps expired windows from counting toward the rate limit.
    store.sweep_expired(now);
    // Keys cost nothing: only callers that are nobody's meet the table's cap, so a crowd of fresh
    // keys cannot shut out the owner's own, grant members or holders of what a route serves.
    // Everyone is held to their own window. Who the caller is is asked only when it matters.
    const std::string key = sha256_hex(caller);
    // Because && short-circuits, caller_standing runs only when meets_key_cap returns true;
    // otherwise somebody stays false.
    const bool somebody = meets_key_cap(store.caller_windows, key) &&
                          caller_standing(store, route, caller, body, now) != Standing::nobody;
    if (auto limited = check_rate_limit(store.caller_windows, key, somebody, now); !limited) return limited.error();
    // The node slot is read only after the rate limit, so a limited caller never touches it.
    auto node = state.node();
    if (!node) return node.error();
    const NodeFollowUp follow_up = route ? route->node : NodeFollowUp::none;
    // The peer-routes route bypasses run_access_route and is handled entirely by handle_peers.
    if (follow_up == NodeFollowUp::peer_routes) return handle_peers(store, *node, caller, body, now);

    auto reply = run_access_route(store, route, caller, body, now);
    // An error, or a successful reply with no node running, is returned as is, so follow-ups are
    // skipped when no node runs.
    if (!reply || !*node) return reply;
    NodeHandle& running = **node;
    if (follow_up == NodeFollowUp::node_advert) {
        // If the advert cannot be built, the whole reply becomes a 503 even though the operation
        // has already run.
        auto advert = cached_peer_advert(running, now);
        if (!advert) return api_error(503, msg::node_connecting);
        (*reply)["node"] = link::event_to_json(*advert);
    } else if (follow_up == NodeFollowUp::prune_route_sets) {
        // The pairing is already removed and saved; a poisoned directory still answers 503.
        auto directory = running.directory.lock();
        if (!directory) return unavailable();
        // After pruning, the remaining route sets are applied again; the reply stays a success
        // whatever that apply returns.
        prune_route_sets(**directory, store);
        (void)apply_peer_routes(running, link::list_peers(**directory, now), now);
    }
    return reply;
}

ApiResult handle_control_request(ServiceState& state, std::string_view caller, std::string_view path, const json& body,
                                 std::uint64_t now) {
    const OwnerRoute* route = find_signed_route(path);
    // The size check comes before the lock, so an oversized body never waits for the store.
    if (auto size = check_control_body(route, body); !size) return size.error();
    auto guard = state.store.lock();
    if (!guard) return unavailable();
    return answer_control_request(**guard, state, route, caller, body, now);
}

ApiResult answer_open_route(AccessStore& store, ServiceState& state, const OwnerRoute& route, const json& body,
                            std::uint64_t now) {
    // Open routes run with an empty caller key.
    auto reply = route.operation(store, {}, body, now);
    if (!reply || route.node != NodeFollowUp::control_ready) return reply;
    auto node = state.node();
    if (!node) return node.error();
    (*reply)["controlReady"] = control_ready(*node);
    return reply;
}

Result<void, PeerLinkRefused> apply_peer_routes(NodeHandle& node, const std::vector<link::PeerAdvert>& peers,
                                                std::uint64_t now) {
    // Any one of these conditions refuses the whole set before anything changes.
    if (peers.size() > max_applied_peers || node.relay_stopped() || node.mesh_ended() || !node.identity ||
        !node.peer_table)
        return PeerLinkRefused{};
    auto own_alias = link::peer_alias_ipv4(node.identity->public_key_hex());
    if (!own_alias) return PeerLinkRefused{};
    std::map<std::string, link::PeerAdvert> table;
    // Seeding the set with the node's own alias refuses a peer whose alias equals the node's own
    // or any earlier peer's, and a single clash refuses the whole set.
    std::set<Ipv4Octets> aliases{*own_alias};
    for (const auto& peer : peers) {
        auto checked = link::parse_peer_advert(peer.event, now);
        if (!checked || !aliases.insert(checked->alias).second) return PeerLinkRefused{};
        std::string key = checked->event.pubkey;
        // The table is keyed by signer, so a second advert from the same key with a different
        // alias replaces the first.
        table.insert_or_assign(std::move(key), std::move(*checked));
    }
    {
        // The write lock covers only the assignment and is released before peer_wake runs.
        auto writer = node.peer_table->write();
        if (!writer) return PeerLinkRefused{};
        **writer = table;
    }
    if (node.peer_wake) {
        std::vector<link::PeerAdvert> set;
        set.reserve(table.size());
        // The wake list follows the table's key order.
        for (auto& [key, advert] : table) set.push_back(advert);
        node.peer_wake(set);
    }
    return {};
}

Result<link::Event, PeerLinkRefused> cached_peer_advert(NodeHandle& node, std::uint64_t now) {
    auto cache = node.advert_cache.lock();
    if (!cache) return PeerLinkRefused{};
    auto& slot = **cache;
    // A clock that went back keeps the cached advert.
    if (slot && (now < slot->second || now - slot->second <= advert_rebuild_after)) return slot->first;
    if (!node.identity) return PeerLinkRefused{};
    auto built = link::build_peer_advert(*node.identity, node.peer_address, node.peer_name, now);
    if (!built) return PeerLinkRefused{};
    // The slot stores (event, build time), while SupervisedHandler stores the pair in the order
    // (build time, event).
    slot.emplace(built->event, now);
    return built->event;
}

SupervisedHandler::SupervisedHandler(std::shared_ptr<ServiceState> s, std::shared_ptr<const link::NodeIdentity> id)
    : state(std::move(s)), identity(std::move(id)) {}

link::ControlReply SupervisedHandler::handle(const link::ControlRequest& request, std::uint64_t now) {
    const OwnerRoute* route = find_signed_route(request.path);
    // A route outside the table or not marked supervised gets a 404 before any store work is done.
    if (!route || !route->supervised) return reply_of(api_error(404, msg::not_found));
    auto result = handle_control_request(*state, request.sender, request.path, request.body, now);
    if (!result) return reply_of(result);
    if (route->node == NodeFollowUp::node_advert) {
        auto cache = standard_advert_.lock();
        if (!cache) return reply_of(unavailable());
        auto& slot = **cache;
        // Unlike cached_peer_advert, a clock that has gone back before the build time causes a
        // rebuild here.
        if (!slot || now < slot->first || now - slot->first > advert_rebuild_after) {
            auto built = link::build_standard_advert(*identity, now);
            if (!built) return reply_of(unavailable());
            slot.emplace(now, built->event);
        }
        (*result)["node"] = link::event_to_json(slot->second);
    }
    return reply_of(result);
}

}  // namespace vemo
