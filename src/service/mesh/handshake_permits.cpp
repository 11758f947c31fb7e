#include "service/mesh/handshake_permits.hpp"

namespace vemo::mesh {

HandshakePermit::~HandshakePermit() {
    if (pool_) pool_->give_back(source_);
}

std::optional<HandshakePermit> HandshakePermits::try_take(const IpAddress& source) {
    if (free_ == 0) return std::nullopt;
    auto found = held_.find(source);
    if (found != held_.end() && found->second >= per_source_) return std::nullopt;
    --free_;
    ++held_[source];
    return HandshakePermit(shared_from_this(), source);
}

std::size_t HandshakePermits::held_by(const IpAddress& source) const {
    auto found = held_.find(source);
    return found == held_.end() ? 0 : found->second;
}

void HandshakePermits::give_back(const IpAddress& source) {
    ++free_;
    auto found = held_.find(source);
    if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace vemo::mesh
