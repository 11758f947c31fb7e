#pragma once
// Which peers an allocation may reach, and which clients count as outside ones. Pure: the
// server hands in its configuration and the relay ports of its live allocations.
#include <bitset>
#include <cstdint>
#include <vector>

#include "common/address.hpp"
#include "relay/config.hpp"

namespace vemo::relay {

// A set of ports with constant-time lookup; the relay ports of live allocations.
class PortSet {
public:
    bool contains(std::uint16_t port) const { return bits_.test(port); }
    void insert(std::uint16_t port) {
        if (!bits_.test(port)) ++count_;
        bits_.set(port);
    }
    void erase(std::uint16_t port) {
        if (bits_.test(port)) --count_;
        bits_.reset(port);
    }
    std::size_t size() const { return count_; }
    std::vector<std::uint16_t> to_vector() const;

private:
    std::bitset<65536> bits_;
    std::size_t count_ = 0;
};

struct PeerPolicyView {
    const TurnServerConfig& config;
    const PortSet& used_local_ports;
    const PortSet& used_public_ports;
};

bool peer_allowed(const PeerPolicyView& view, const SocketAddress& peer);

// The IPv4 address that an IPv6 address carries (IPv4-mapped, IPv4-compatible, 64:ff9b::/96,
// 2002::/16), if it is one of those forms.
std::optional<Ipv4Octets> embedded_ipv4(const IpAddress& ip);

bool client_is_external(const TurnServerConfig& config, const IpAddress& client);

}  // namespace vemo::relay
