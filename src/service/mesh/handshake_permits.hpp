#pragma once
// The peer listener's handshake permits: 16 in all, at most 4 held by one source address and at
// most 8 by one IPv6 /64, so that one host holding connections open, from one address or from
// many addresses of its own /64, cannot keep every other peer from linking. Used on the mesh's
// strand only, so it needs no lock.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "common/address.hpp"

namespace vemo::mesh {

inline constexpr std::size_t handshake_permits = 16;
inline constexpr std::size_t handshake_permits_per_source = 4;
inline constexpr std::size_t handshake_permits_per_prefix = 8;
// A host usually holds its /64 whole (privacy addresses, a router's delegation).
inline constexpr unsigned handshake_prefix_bits = 64;

class HandshakePermits;

// One permit, given back to its pool when it goes (the acceptor task that holds it ends).
class HandshakePermit {
public:
    HandshakePermit(HandshakePermit&& other) noexcept = default;
    HandshakePermit& operator=(HandshakePermit&&) = delete;
    HandshakePermit(const HandshakePermit&) = delete;
    ~HandshakePermit();

private:
    friend class HandshakePermits;
    HandshakePermit(std::shared_ptr<HandshakePermits> pool, IpAddress source)
        : pool_(std::move(pool)), source_(source) {}
    std::shared_ptr<HandshakePermits> pool_;
    IpAddress source_;
};

class HandshakePermits : public std::enable_shared_from_this<HandshakePermits> {
public:
    static std::shared_ptr<HandshakePermits> create(std::size_t total = handshake_permits,
                                                    std::size_t per_source = handshake_permits_per_source,
                                                    std::size_t per_prefix = handshake_permits_per_prefix) {
        return std::shared_ptr<HandshakePermits>(new HandshakePermits(total, per_source, per_prefix));
    }

    // A permit for a connection from `source`, or nothing when all are held or that source, or
    // its /64, holds its share already; never waits. An IPv4-mapped source counts as its IPv4
    // address.
    std::optional<HandshakePermit> try_take(const IpAddress& source);

    std::size_t free() const { return free_; }
    std::size_t held_by(const IpAddress& source) const;
    // Held by all addresses of the source's /64; for an IPv4 source, by that address.
    std::size_t held_by_prefix(const IpAddress& source) const;

private:
    friend class HandshakePermit;
    // An IPv4 address is its own prefix: it is counted under `held_` alone.
    struct Keys {
        IpAddress address;
        std::optional<IpAddress> prefix;
    };
    static Keys keys_of(const IpAddress& source);

    HandshakePermits(std::size_t total, std::size_t per_source, std::size_t per_prefix)
        : free_(total), per_source_(per_source), per_prefix_(per_prefix) {}
    void give_back(const IpAddress& source);

    std::size_t free_;
    std::size_t per_source_;
    std::size_t per_prefix_;
    // Only addresses and /64s that hold a permit: at most `total` entries each.
    std::map<IpAddress, std::size_t> held_;
    std::map<IpAddress, std::size_t> held_by_prefix_;
};

}  // namespace vemo::mesh
