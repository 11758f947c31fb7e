/*
 * Holds three maps that work together: peer adverts by key, route sets by name (each listing the
 * keys it names), and remembered revisions by name. update does all of its work on a copy of the
 * directory. It purges expired entries, checks revision order and capacity, then parses and stores
 * each advert. It then checks the resulting peer list for size and alias clashes, and only then
 * moves the copy over *this. list_peers derives what is visible from live route sets, so a stored
 * advert that no live route set names is kept but never listed.
 */
#include "link/peer_directory.hpp"

#include <algorithm>
#include <set>

namespace vemo::link {
namespace {

// Accepts 1 to max_route_set_name bytes of ASCII letters, digits, '-', ':' and '_'. For example,
// "pair:ab_1-x" passes, while "" and "pair/1" fail; update reports a failure here as TooLarge.
bool is_route_set_name(std::string_view name) {
    if (name.empty() || name.size() > max_route_set_name) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
               c == '_';
    });
}

}  // namespace

void PeerDirectory::purge_expired(std::uint64_t now) {
    // Each map drops entries whose expiry is at or before now, so an entry expiring at 100 is gone
    // at now = 100. Peers are purged on their own advert expiration, independently of any route
    // set that still names their key.
    std::erase_if(revisions_, [now](const auto& kv) { return kv.second.expiry <= now; });
    std::erase_if(peers_, [now](const auto& kv) { return kv.second.expiration <= now; });
    std::erase_if(routes_, [now](const auto& kv) { return kv.second.expiry <= now; });
}

std::vector<PeerAdvert> PeerDirectory::list_peers(std::uint64_t now) const {
    // A set is used so that a key named by two route sets is looked up and listed once. No purge
    // happens here, which is why each route set and advert is checked against now explicitly.
    std::set<std::string_view> keys;
    for (const auto& [name, route] : routes_)
        if (route.expiry > now) keys.insert(route.keys.begin(), route.keys.end());
    std::vector<PeerAdvert> out;
    for (auto key : keys) {  // std::set keeps them in ascending byte order
        auto it = peers_.find(key);
        if (it != peers_.end() && it->second.expiration > now) out.push_back(it->second);
    }
    return out;
}

void PeerDirectory::remove_route_set(std::string_view name) {
    // A missing name is a no-op. The remembered revision stays, so a later update under the same
    // name still needs a higher revision while that revision is remembered.
    if (auto it = routes_.find(name); it != routes_.end()) routes_.erase(it);
}

std::vector<std::string> PeerDirectory::route_set_names() const {
    std::vector<std::string> names;
    for (const auto& kv : routes_) names.push_back(kv.first);
    return names;
}

LinkStatus PeerDirectory::update(std::string_view name, std::uint64_t revision, const std::vector<Event>& adverts,
                                 std::uint64_t now) {
    // Every check below runs on next, a full copy of all three maps. Any early return therefore
    // leaves *this exactly as it was.
    PeerDirectory next = *this;
    // Purging first frees capacity for the checks below and forgets revisions older than
    // revision_memory.
    next.purge_expired(now);
    if (revision >= max_revision) return LinkError::Stale;
    auto known = next.revisions_.find(name);
    // The revision must be strictly higher: revision 5 after a remembered 5 is Stale.
    if (known != next.revisions_.end() && revision <= known->second.revision) return LinkError::Stale;
    // Only a name not yet remembered counts against the revision capacity.
    if (known == next.revisions_.end() && next.revisions_.size() >= max_directory_entries)
        return LinkError::DirectoryFull;
    if (!is_route_set_name(name)) return LinkError::TooLarge;
    if (adverts.size() > max_route_set_adverts) return LinkError::TooLarge;
    if (adverts.empty()) {
        // An empty advert list withdraws the route set, but the revision is still recorded at the
        // end.
        next.remove_route_set(name);
    } else {
        if (next.routes_.find(name) == next.routes_.end() && next.routes_.size() >= max_directory_entries)
            return LinkError::DirectoryFull;
        RouteSet route;
        for (const auto& event : adverts) {
            auto advert = parse_peer_advert(event, now);
            if (!advert) return advert.error();
            const std::string& key = advert->event.pubkey;
            // The node's own key, or a key that appears twice in one update, makes the whole
            // update Invalid.
            if (key == own_key_ || std::find(route.keys.begin(), route.keys.end(), key) != route.keys.end())
                return LinkError::Invalid;
            auto stored = next.peers_.find(key);
            if (stored != next.peers_.end()) {
                const Event& old = stored->second.event;
                // An advert replaces the stored one only if it is newer by created_at, or has the
                // same created_at and an id not lower. Resending the identical advert is therefore
                // accepted.
                if (advert->event.created_at < old.created_at ||
                    (advert->event.created_at == old.created_at && advert->event.id < old.id))
                    return LinkError::Stale;
            } else if (next.peers_.size() >= max_directory_entries) {
                return LinkError::DirectoryFull;
            }
            // The route set lives as long as its longest-lived advert: expirations 500 and 800
            // give an expiry of 800.
            route.expiry = std::max(route.expiry, advert->expiration);
            route.keys.push_back(key);
            // Adverts go into next before the later checks. A failure further on discards them
            // together with the copy.
            next.peers_.insert_or_assign(key, std::move(*advert));
        }
        next.routes_.insert_or_assign(std::string(name), std::move(route));
        auto listed = next.list_peers(now);
        // The limit applies to distinct live peers across all route sets, not just this one.
        if (listed.size() > max_listed_peers) return LinkError::DirectoryFull;
        auto own_alias = peer_alias_ipv4(own_key_);
        if (!own_alias) return own_alias.error();
        // Seeding the set with the node's own alias means a peer may not share it, nor may two
        // listed peers share one.
        std::set<Ipv4Octets> aliases{*own_alias};
        for (const auto& peer : listed)
            if (!aliases.insert(peer.alias).second) return LinkError::AliasCollision;
    }
    // The revision is remembered for revision_memory seconds from now, saturating. For example, at
    // now = 1000 it expires at 1090, and after that any revision below max_revision is accepted
    // again for this name.
    next.revisions_.insert_or_assign(std::string(name), Revision{revision, saturating_add(now, revision_memory)});
    *this = std::move(next);
    return {};
}

}  // namespace vemo::link
