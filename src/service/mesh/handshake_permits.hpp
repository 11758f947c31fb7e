#pragma once
// The peer listener's handshake permits: 16 in all, and at most 4 held by one source address,
// so that one host holding connections open cannot keep every other peer from linking. Used on
// the mesh's strand only, so it needs no lock.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>

#include "common/address.hpp"

namespace vemo::mesh {

inline constexpr std::size_t handshake_permits = 16;
inline constexpr std::size_t handshake_permits_per_source = 4;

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
                                                    std::size_t per_source = handshake_permits_per_source) {
        return std::shared_ptr<HandshakePermits>(new HandshakePermits(total, per_source));
    }

    // A permit for a connection from `source`, or nothing when all are held or that source
    // holds its share already; never waits.
    std::optional<HandshakePermit> try_take(const IpAddress& source);

    std::size_t free() const { return free_; }
    std::size_t held_by(const IpAddress& source) const;

private:
    friend class HandshakePermit;
    HandshakePermits(std::size_t total, std::size_t per_source) : free_(total), per_source_(per_source) {}
    void give_back(const IpAddress& source);

    std::size_t free_;
    std::size_t per_source_;
    // Only sources that hold a permit: at most `total` entries.
    std::map<IpAddress, std::size_t> held_;
};

}  // namespace vemo::mesh
