#pragma once
// The peer listener's handshake permits: 16 in all, at most 4 held by one source address and at
// most 8 by one IPv6 /64, so that one host holding connections open, from one address or from
// many addresses of its own /64, cannot keep every other peer from linking. When all sixteen are
// held, a newcomer whose /64 holds fewer than the most-held /64 takes the permit of that /64's
// oldest handshake that is still waiting for its first frame: a few /64s holding every permit
// cannot keep out a peer from another one. Pure: arrival order is the order of the calls. Used on
// the mesh's strand only, so it needs no lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/address.hpp"

namespace vemo::mesh {

inline constexpr std::size_t handshake_permits = 16;
inline constexpr std::size_t handshake_permits_per_source = 4;
inline constexpr std::size_t handshake_permits_per_prefix = 8;
// A host usually holds its /64 whole (privacy addresses, a router's delegation). An IPv4 source
// (also IPv4-mapped) is a group of its own address.
inline constexpr unsigned handshake_prefix_bits = 64;

class HandshakePermits;

// Which handshake a permit belongs to: arrival order, unique within its pool.
using HandshakeId = std::uint64_t;

// One permit, given back to its pool when it goes (the acceptor task that holds it ends). A
// permit that was taken over by a newcomer gives nothing back: its place is the newcomer's.
class HandshakePermit {
public:
    HandshakePermit(HandshakePermit&& other) noexcept = default;
    HandshakePermit& operator=(HandshakePermit&&) = delete;
    HandshakePermit(const HandshakePermit&) = delete;
    ~HandshakePermit();

    HandshakeId id() const { return id_; }
    // The dialer's first frame has arrived: from now on the handshake only checks it, answers
    // and ends, so no newcomer may take its place.
    void completing();

private:
    friend class HandshakePermits;
    HandshakePermit(std::shared_ptr<HandshakePermits> pool, HandshakeId id) : pool_(std::move(pool)), id_(id) {}
    std::shared_ptr<HandshakePermits> pool_;
    HandshakeId id_;
};

// A granted permit; when it was taken from another handshake, that one's connection is to be
// closed at once.
struct HandshakeAdmission {
    HandshakePermit permit;
    std::optional<HandshakeId> evicted;
};

class HandshakePermits : public std::enable_shared_from_this<HandshakePermits> {
public:
    static std::shared_ptr<HandshakePermits> create(std::size_t total = handshake_permits,
                                                    std::size_t per_source = handshake_permits_per_source,
                                                    std::size_t per_prefix = handshake_permits_per_prefix) {
        return std::shared_ptr<HandshakePermits>(new HandshakePermits(total, per_source, per_prefix));
    }

    // A permit for a connection from `source`, or nothing; never waits. Refused when the source
    // holds its four or its /64 its eight. When all are held: granted only when the source's /64
    // holds strictly fewer than the most-held /64 and one of that /64's handshakes (of any of
    // those /64s, when several hold as many) has not had its first frame; the oldest such one
    // is evicted. An IPv4-mapped source counts as its IPv4 address.
    std::optional<HandshakeAdmission> try_take(const IpAddress& source);

    std::size_t free() const { return total_ - held_.size(); }
    std::size_t held_by(const IpAddress& source) const;
    // Held by all addresses of the source's /64; for an IPv4 source, by that address.
    std::size_t held_by_prefix(const IpAddress& source) const;

private:
    friend class HandshakePermit;
    struct Held {
        IpAddress address;
        IpAddress prefix;  // the /64; an IPv4 address is its own
        bool completing = false;
    };

    HandshakePermits(std::size_t total, std::size_t per_source, std::size_t per_prefix)
        : total_(total), per_source_(per_source), per_prefix_(per_prefix) {}
    std::optional<HandshakeId> victim_for(const IpAddress& newcomer_prefix) const;
    void drop(HandshakeId id);
    void mark_completing(HandshakeId id);

    std::size_t total_;
    std::size_t per_source_;
    std::size_t per_prefix_;
    HandshakeId next_id_ = 0;
    // Held permits in arrival order, and how many each address and /64 holds (only those that
    // hold one: at most `total` entries each).
    std::map<HandshakeId, Held> held_;
    std::map<IpAddress, std::size_t> held_by_address_;
    std::map<IpAddress, std::size_t> held_by_prefix_;
};

}  // namespace vemo::mesh
