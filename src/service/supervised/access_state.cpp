/*
 * Builds the access store of a supervised node: a fixed configuration with relaying, readiness and
 * audience turned off and the TURN URLs from the options, loaded from the state file and then
 * reduced to exactly one pairing under an id derived from the TURN secret and the pairing key. The
 * file is saved only when that reduction changed something.
 */
#include "service/supervised/access_state.hpp"

#include "access/checks.hpp"
#include "access/state_file.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "service/supervised/emitter.hpp"

namespace vemo {

std::string supervised_pairing_id(std::string_view turn_secret, std::string_view pairing_key) {
    // The HMAC is keyed with the TURN secret, so the same pairing key under a new secret gives a
    // new id, and the old entry no longer counts as ours.
    const std::string message = "vemo-supervised-pairing-v1:" + std::string(pairing_key);
    return base64_encode(hmac_sha256(as_bytes(turn_secret), as_bytes(message)), Base64::UrlSafe);
}

Result<SupervisedAccess, std::string_view> supervised_state(const SupervisedOptions& o, std::string_view endpoint,
                                                            std::uint64_t now) {
    const std::string app_url = std::string(supervised_placeholder_url) + "/";
    auto config =
        AccessConfig::create(supervised_placeholder_url, app_url, o.pairing_key, as_bytes(o.turn_secret), o.state_file);
    if (!config) return supervised_msg::pairing_key;
    config->status = "Vemo is starting.";
    config->room_seal = RoomSeal::Required;
    config->ready = false;
    config->public_relaying = false;
    config->audience.reset();
    config->turn_urls.clear();
    for (const auto& url : relay_urls_json(o)) config->turn_urls.push_back(url.get<std::string>());

    SupervisedAccess access{AccessStore(std::move(*config)), {}};
    AccessStore& store = access.store;
    if (!load_access_state(store)) return supervised_msg::state_file_failed;
    store.config.transport_endpoint = std::string(endpoint);
    if (!is_valid_xonly_key(o.pairing_key)) return supervised_msg::pairing_key;
    access.pairing_id = supervised_pairing_id(o.turn_secret, o.pairing_key);
    const std::string& id = access.pairing_id;

    auto loaded = store.pairs.find(id);
    // A stored pairing is ours only when both its id and its key match; one such pairing alone
    // needs no write.
    const bool ours = loaded != store.pairs.end() && loaded->second.key == o.pairing_key;
    if (ours && store.pairs.size() == 1) return access;

    // Anything else the file held (another pairing, a pairing left under an older secret)
    // goes, with its grants.
    const std::uint64_t created = ours ? loaded->second.created_at : now;
    store.pairs.clear();
    store.insert_pairing(id, Pairing{id, o.pairing_key, created});
    // For our pairing only the grants of other pairings go; otherwise every grant goes.
    if (ours)
        std::erase_if(store.grants, [&](const auto& entry) { return entry.second.pair != id; });
    else
        store.grants.clear();
    // A failed save gives the same sentence as a failed load.
    if (!save_access_state(store)) return supervised_msg::state_file_failed;
    return access;
}

}  // namespace vemo
