#include "service/mesh/handshake_permits.hpp"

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

}  // namespace

HandshakePermit::~HandshakePermit() {
    if (pool_) pool_->give_back(source_);
}

HandshakePermits::Keys HandshakePermits::keys_of(const IpAddress& source) {
    Keys keys{prefix_key(source, 128), std::nullopt};
    if (keys.address.is_v6()) keys.prefix = prefix_key(source, handshake_prefix_bits);
    return keys;
}

std::optional<HandshakePermit> HandshakePermits::try_take(const IpAddress& source) {
    if (free_ == 0) return std::nullopt;
    const Keys keys = keys_of(source);
    if (count_of(held_, keys.address) >= per_source_) return std::nullopt;
    if (keys.prefix && count_of(held_by_prefix_, *keys.prefix) >= per_prefix_) return std::nullopt;
    --free_;
    ++held_[keys.address];
    if (keys.prefix) ++held_by_prefix_[*keys.prefix];
    return HandshakePermit(shared_from_this(), source);
}

std::size_t HandshakePermits::held_by(const IpAddress& source) const {
    return count_of(held_, keys_of(source).address);
}

std::size_t HandshakePermits::held_by_prefix(const IpAddress& source) const {
    const Keys keys = keys_of(source);
    return keys.prefix ? count_of(held_by_prefix_, *keys.prefix) : count_of(held_, keys.address);
}

void HandshakePermits::give_back(const IpAddress& source) {
    ++free_;
    const Keys keys = keys_of(source);
    release(held_, keys.address);
    if (keys.prefix) release(held_by_prefix_, *keys.prefix);
}

}  // namespace vemo::mesh
