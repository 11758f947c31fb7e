/*
 * Implements the pairing routes. An owner creates a one-time offer whose code travels in the
 * pairing-app URL fragment, and a device claims it to become a pairing. Owners, or the paired
 * device itself, remove pairings together with their grants. Offers are kept only as the code's
 * hash mapped to an expiry. Each change to pairings is saved before the reply, and a failed save
 * puts back what was removed or replaced.
 */
#include <vector>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "common/base64.hpp"

namespace vemo {
namespace {

constexpr std::string_view link_expired = "This pairing link has expired. Open Vemo and pair again.";

}  // namespace

ApiResult create_pairing_offer(AccessStore& store, std::string_view caller_key, const json&, std::uint64_t now) {
    if (!store.config.is_owner(caller_key)) return {in_place_error, api_error(403, msg::not_an_owner)};
    if (!store.config.ready) return {in_place_error, api_error(503, store.config.status)};
    // Offers and pairings are capped separately, and reaching either cap blocks new offers.
    if (store.offers.size() >= max_offers || store.pairs.size() >= max_pairings)
        return {in_place_error, api_error(429, "Remove an old pairing first.")};
    auto code = draw_token(store.random);
    if (!code) return {in_place_error, code.error()};
    std::string offer_key = token_hash_hex(*code);
    std::uint64_t expires = later(now, offer_lifetime);
    // The offer is stored before the JSON is written, so a serialization failure must erase it
    // again.
    store.offers[offer_key] = expires;

    json offer = {{"code", *code}, {"endpoint", store.config.handed_out_endpoint()}, {"expiresAt", expires}, {"v", 1}};
    std::string text;
    try {
        text = write_json(offer);
    } catch (const json::exception&) {
        store.offers.erase(offer_key);
        return {in_place_error, api_error(503, "Pairing could not be prepared.")};
    }
    // The fragment holds base64url of the compact offer JSON; browsers do not send a fragment to
    // the server hosting the pairing app.
    std::string url = store.config.pairing_app_url + "#vemo=" + base64_encode(as_bytes(text), Base64::UrlSafe);
    return reply({{"expiresAt", expires}, {"url", std::move(url)}});
}

ApiResult list_pairings(AccessStore& store, std::string_view caller_key, const json&, std::uint64_t) {
    if (!store.config.is_owner(caller_key)) return {in_place_error, api_error(403, "Node approval required.")};
    json list = json::array();
    for (const auto& [id, pairing] : store.pairs) list.push_back({{"createdAt", pairing.created_at}, {"id", id}});
    return reply({{"pairings", std::move(list)}});
}

ApiResult claim_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    const std::string* code = string_field(body, "code");
    if (!code) return {in_place_error, api_error(400, msg::invalid_request)};
    if (!store.offer_claimable(*code, now)) return {in_place_error, api_error(401, link_expired)};
    // From here on the offer is spent, whatever happens next.
    store.offers.erase(token_hash_hex(*code));
    // A fresh random token becomes the pairing id; if drawing it fails, the offer is already spent
    // and the user must start over.
    auto id = draw_token(store.random);
    if (!id) return {in_place_error, id.error()};
    // insert_pairing returns any pairing it displaced under the same id, and the rollback restores
    // it; otherwise the new entry is erased.
    auto replaced = store.insert_pairing(*id, Pairing{*id, std::string(caller_key), now});
    if (!save_access_state(store)) {
        if (replaced)
            store.pairs.insert_or_assign(*id, std::move(*replaced));
        else
            store.pairs.erase(*id);
        return {in_place_error, api_error(503, "Pairing could not be saved. Pair again.")};
    }
    return reply({{"endpoint", store.config.handed_out_endpoint()}, {"id", *id}, {"version", 1}});
}

bool holds_claimable_offer(const AccessStore& store, std::string_view, const json& body, std::uint64_t now) {
    const std::string* code = string_field(body, "code");
    return code && store.offer_claimable(*code, now);
}

ApiResult remove_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now,
                         bool by_owner) {
    const std::string* id = string_field(body, "id");
    // The id must have the form of a drawn token before any lookup.
    if (!id || !is_token_text(*id)) return {in_place_error, api_error(400, msg::invalid_request)};
    // An owner may remove any pairing, but a device may remove only its own, as checked by
    // is_own_pairing.
    bool allowed = by_owner ? store.config.is_owner(caller_key) : store.is_own_pairing(*id, caller_key);
    if (!allowed) return {in_place_error, api_error(403, msg::approval_required)};

    std::optional<Pairing> removed;
    if (auto it = store.pairs.find(*id); it != store.pairs.end()) {
        removed = std::move(it->second);
        store.pairs.erase(it);
    }
    std::vector<std::pair<std::string, GrantRecord>> set_aside;
    // Every grant of the pairing is moved out with its id, so the rollback can reinsert each one
    // unchanged.
    for (auto it = store.grants.begin(); it != store.grants.end();) {
        if (it->second.pair == *id) {
            set_aside.emplace_back(it->first, std::move(it->second));
            it = store.grants.erase(it);
        } else {
            ++it;
        }
    }
    if (!save_access_state(store)) {
        if (removed) store.pairs.insert_or_assign(*id, std::move(*removed));
        for (auto& [grant_id, grant] : set_aside) store.grants.insert_or_assign(grant_id, std::move(grant));
        return {in_place_error, api_error(503, "The pairing could not be removed.")};
    }
    store.sweep_expired(now);
    return reply({{"removed", true}});
}

ApiStatus set_transport_endpoint(AccessStore& store, std::string_view caller_key, std::string_view endpoint) {
    if (!store.config.is_owner(caller_key)) return api_error(403, msg::not_an_owner);
    // An empty or over-long endpoint is refused; its content is not otherwise checked.
    if (endpoint.empty() || endpoint.size() > max_transport_endpoint)
        return api_error(400, "Invalid transport address.");
    // The previous optional is kept so a failed save restores exactly the old state, including
    // having no transport endpoint.
    auto previous = std::exchange(store.config.transport_endpoint, std::string(endpoint));
    if (!save_access_state(store)) {
        store.config.transport_endpoint = std::move(previous);
        return api_error(503, msg::pairing_not_saved);
    }
    return {};
}

}  // namespace vemo
