#include "service/mesh/handshake_permits.hpp"

#include <algorithm>

namespace vemo::mesh {
namespace {

std::size_t count_of(const std::map<IpAddress, std::size_t>& counts, const IpAddress& key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void release(std::map<IpAddress, std::size_t>& counts, const IpAddress& key) {
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

IpAddress address_of(const IpAddress& source) { return prefix_key(source, 128); }
IpAddress prefix_of(const IpAddress& source) { return prefix_key(source, handshake_prefix_bits); }

}  // namespace

HandshakePermit::~HandshakePermit() {
    if (pool_) pool_->drop(id_);
}

void HandshakePermit::completing() {
    if (pool_) pool_->mark_completing(id_);
}

std::optional<HandshakeAdmission> HandshakePermits::try_take(const IpAddress& source) {
    const IpAddress address = address_of(source);
    const IpAddress prefix = prefix_of(source);
    if (count_of(held_by_address_, address) >= per_source_) return std::nullopt;
    if (count_of(held_by_prefix_, prefix) >= per_prefix_) return std::nullopt;
    std::optional<HandshakeId> evicted;
    if (held_.size() >= total_) {
        evicted = victim_for(prefix);
        if (!evicted) return std::nullopt;
        drop(*evicted);  // its permit is the newcomer's; its own goes back to nothing
    }
    const HandshakeId id = next_id_++;
    held_.emplace(id, Held{address, prefix});
    ++held_by_address_[address];
    ++held_by_prefix_[prefix];
    return HandshakeAdmission{HandshakePermit(shared_from_this(), id), evicted};
}

// Only the most-held /64 gives way, its oldest handshake first, and only to a /64 that holds
// strictly fewer: a /64 that holds fewer than the most-held never loses a place, so hosts that
// hold many permits take places only from each other. A handshake that has its first frame keeps
// its place: it ends by itself within the time it takes to check one event.
std::optional<HandshakeId> HandshakePermits::victim_for(const IpAddress& newcomer_prefix) const {
    std::size_t most = 0;
    for (const auto& [prefix, count] : held_by_prefix_) most = std::max(most, count);
    if (count_of(held_by_prefix_, newcomer_prefix) >= most) return std::nullopt;
    for (const auto& [id, held] : held_)  // oldest first
        if (!held.completing && count_of(held_by_prefix_, held.prefix) == most) return id;
    return std::nullopt;
}

std::size_t HandshakePermits::held_by(const IpAddress& source) const {
    return count_of(held_by_address_, address_of(source));
}

std::size_t HandshakePermits::held_by_prefix(const IpAddress& source) const {
    return count_of(held_by_prefix_, prefix_of(source));
}

void HandshakePermits::drop(HandshakeId id) {
    auto found = held_.find(id);
    if (found == held_.end()) return;  // taken over by a newcomer already
    release(held_by_address_, found->second.address);
    release(held_by_prefix_, found->second.prefix);
    held_.erase(found);
}

void HandshakePermits::mark_completing(HandshakeId id) {
    if (auto found = held_.find(id); found != held_.end()) found->second.completing = true;
}

}  // namespace vemo::mesh
