/*
 * Chooses and records relay ports. A Walk draws candidate ports through cursors kept on
 * RelayPorts, so each walk resumes where the previous one stopped. The caller records the port it
 * bound with add and releases it with remove, which keep both used sets and both direction maps in
 * step.
 */
#include "relay/relay_ports.hpp"

namespace vemo::relay {

RelayPorts::RelayPorts(const TurnServerConfig& config)
    : mappings_(config.relay_port_mappings), range_(config.relay_port_range) {
    // The range cursor starts at the first port; with no range it stays 0 and next() never reads
    // it.
    if (range_) range_cursor_ = range_->first;
}

std::optional<std::uint16_t> RelayPorts::Walk::next() {
    RelayPorts& p = ports_;
    // Mappings take precedence over a range when both are configured, and tries_ limits the walk
    // to one pass over the mappings.
    if (p.mappings_) {
        while (tries_ < p.mappings_->size()) {
            ++tries_;
            std::uint16_t port = (*p.mappings_)[p.mapping_cursor_].local;
            p.mapping_cursor_ = (p.mapping_cursor_ + 1) % p.mappings_->size();
            if (!p.used_local_.contains(port)) return port;
        }
        return std::nullopt;
    }
    if (p.range_) {
        // Counted in 32 bits so that a full range fits: first 49152 and last 65535 give 16384.
        std::uint32_t count = std::uint32_t{p.range_->last} - p.range_->first + 1;
        while (tries_ < count) {
            ++tries_;
            auto port = static_cast<std::uint16_t>(p.range_cursor_);
            p.range_cursor_ = p.range_cursor_ >= p.range_->last ? p.range_->first : p.range_cursor_ + 1;
            if (!p.used_local_.contains(port)) return port;
        }
        return std::nullopt;
    }
    // With neither mappings nor a range, a single try of port 0 lets the system pick the port.
    if (tries_++ == 0) return std::uint16_t{0};
    return std::nullopt;
}

std::uint16_t RelayPorts::public_port(std::uint16_t local) const {
    if (mappings_)
        for (const auto& m : *mappings_)
            if (m.local == local) return m.public_port;
    // A local port with no mapping is advertised unchanged.
    return local;
}

void RelayPorts::add(std::uint16_t local, std::uint16_t advertised) {
    used_local_.insert(local);
    used_public_.insert(advertised);
    public_to_local_[advertised] = local;
    local_to_public_[local] = advertised;
}

void RelayPorts::remove(std::uint16_t local, std::uint16_t advertised) {
    used_local_.erase(local);
    used_public_.erase(advertised);
    public_to_local_.erase(advertised);
    local_to_public_.erase(local);
}

std::optional<std::uint16_t> RelayPorts::local_of_public(std::uint16_t advertised) const {
    auto it = public_to_local_.find(advertised);
    if (it == public_to_local_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> RelayPorts::public_of_local(std::uint16_t local) const {
    auto it = local_to_public_.find(local);
    if (it == local_to_public_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vemo::relay
