#pragma once
// The private node's table of peer route sets: for each route set (named by the owner API per
// pairing, call scope and device) the peers it names, their latest adverts and the route set's
// last revision. Pure data: callers pass now (UNIX seconds) and hold their own lock. An update
// applies whole or not at all.
#include <map>
#include <vector>

#include "link/advert.hpp"

namespace vemo::link {

inline constexpr std::size_t max_directory_entries = 64;
inline constexpr std::size_t max_route_set_adverts = 8;
inline constexpr std::size_t max_listed_peers = 8;
inline constexpr std::size_t max_route_set_name = 128;
inline constexpr std::uint64_t revision_memory = 90;
inline constexpr std::uint64_t max_revision = std::uint64_t{1} << 53;  // exclusive

class PeerDirectory {
public:
    struct RouteSet {
        std::uint64_t expiry = 0;
        std::vector<std::string> keys;  // in update order
        bool operator==(const RouteSet&) const = default;
    };
    struct Revision {
        std::uint64_t revision = 0;
        std::uint64_t expiry = 0;
        bool operator==(const Revision&) const = default;
    };

    explicit PeerDirectory(std::string own_key) : own_key_(std::move(own_key)) {}

    // Stale, DirectoryFull, TooLarge, Invalid, AliasCollision or an advert's code; on any
    // failure the directory is unchanged.
    LinkStatus update(std::string_view name, std::uint64_t revision, const std::vector<Event>& adverts,
                      std::uint64_t now);
    // Peers of live route sets with live adverts, by key in ascending byte order.
    std::vector<PeerAdvert> list_peers(std::uint64_t now) const;
    void purge_expired(std::uint64_t now);
    // For the owner API when a pairing goes: drops route sets by name.
    void remove_route_set(std::string_view name);
    std::vector<std::string> route_set_names() const;

    const std::string& own_key() const { return own_key_; }
    const std::map<std::string, PeerAdvert, std::less<>>& peers() const { return peers_; }
    const std::map<std::string, RouteSet, std::less<>>& routes() const { return routes_; }
    const std::map<std::string, Revision, std::less<>>& revisions() const { return revisions_; }

    bool operator==(const PeerDirectory&) const = default;

private:
    std::string own_key_;
    std::map<std::string, PeerAdvert, std::less<>> peers_;
    std::map<std::string, RouteSet, std::less<>> routes_;
    std::map<std::string, Revision, std::less<>> revisions_;
};

inline LinkStatus update_peer_directory(PeerDirectory& directory, std::string_view name, std::uint64_t revision,
                                        const std::vector<Event>& adverts, std::uint64_t now) {
    return directory.update(name, revision, adverts, now);
}
inline std::vector<PeerAdvert> list_peers(const PeerDirectory& directory, std::uint64_t now) {
    return directory.list_peers(now);
}
inline void purge_expired_peers(PeerDirectory& directory, std::uint64_t now) { directory.purge_expired(now); }

}  // namespace vemo::link
