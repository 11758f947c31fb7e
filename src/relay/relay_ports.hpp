#pragma once
// The relay ports of the live allocations: which local and advertised ports are in use, the
// map between the two of each allocation, and the order in which a new allocation tries ports
// (round robin over the configured mappings or range, each walk going on where the last one
// stopped, skipping ports in use). Pure: binding a port is the caller's.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay/config.hpp"
#include "relay/peer_policy.hpp"

namespace vemo::relay {

class RelayPorts {
public:
    explicit RelayPorts(const TurnServerConfig& config);

    // One allocation's walk over the ports it may bind.
    class Walk {
    public:
        // The next port to try, 0 for one the system picks; nullopt once every port was tried.
        std::optional<std::uint16_t> next();

    private:
        friend class RelayPorts;
        explicit Walk(RelayPorts& ports) : ports_(ports) {}
        RelayPorts& ports_;
        std::uint32_t tries_ = 0;
    };
    Walk walk() { return Walk(*this); }

    // The port written in XOR-RELAYED-ADDRESS for a relay socket bound to `local`.
    std::uint16_t public_port(std::uint16_t local) const;

    void add(std::uint16_t local, std::uint16_t advertised);
    void remove(std::uint16_t local, std::uint16_t advertised);
    const PortSet& used_local() const { return used_local_; }
    const PortSet& used_public() const { return used_public_; }
    std::optional<std::uint16_t> local_of_public(std::uint16_t advertised) const;
    std::optional<std::uint16_t> public_of_local(std::uint16_t local) const;

private:
    std::optional<std::vector<RelayPortMapping>> mappings_;
    std::optional<RelayPortRange> range_;
    std::size_t mapping_cursor_ = 0;
    std::uint32_t range_cursor_ = 0;
    PortSet used_local_;
    PortSet used_public_;
    std::unordered_map<std::uint16_t, std::uint16_t> public_to_local_;
    std::unordered_map<std::uint16_t, std::uint16_t> local_to_public_;
};

}  // namespace vemo::relay
