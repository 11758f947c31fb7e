#pragma once
// How one flush of the datagram outbox goes out, worked out apart from the sockets. The queued
// datagrams are grouped by socket, one sendmmsg call each, each socket's in the order they were
// queued; within a call, a run of datagrams of one size to one destination (the last may be
// shorter) becomes one message under UDP_SEGMENT, which the kernel cuts apart again but routes
// once, and every other datagram is a message of its own. Pure: spans in, positions out.
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace vemo::net {

// One datagram waiting in the outbox; its bytes stay where they are until it is sent.
struct QueuedDatagram {
    int fd = -1;
    ByteView bytes;
    sockaddr_storage destination;    // its first destination_size bytes
    socklen_t destination_size = 0;  // 0: the socket's connected peer
    std::uint64_t weight = 0;
};

// Runs join datagrams that fit a common link; larger ones go one by one.
inline constexpr std::size_t max_segment = 1400;
inline constexpr std::size_t max_segments = 64;
inline constexpr std::size_t max_segmented_bytes = 60000;  // one UDP datagram's worth, with room to spare

// One message of a socket's call: `count` datagrams from position `first` of the sending order,
// more than one as segments of `segment` bytes.
struct PlannedMessage {
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint16_t segment = 0;  // 0 for a single datagram
};

class FlushPlan {
public:
    // Room for `capacity` datagrams, taken once.
    explicit FlushPlan(std::size_t capacity);

    // Puts the queued datagrams in sending order; they must stay until the plan is done with.
    void order(std::span<const QueuedDatagram> queued);
    // Indexes into the queued datagrams: by socket, each socket's in the order queued.
    std::span<const std::size_t> sending_order() const { return order_; }
    std::size_t sockets() const { return sockets_.size(); }
    int socket(std::size_t k) const { return queued_[order_[sockets_[k].first]].fd; }
    // The messages of the k-th socket's call; runs are joined only with `segmentation`.
    std::span<const PlannedMessage> messages(std::size_t k, bool segmentation);

private:
    struct Run {
        std::size_t first = 0;
        std::size_t end = 0;
    };
    std::span<const QueuedDatagram> queued_;
    std::vector<std::size_t> order_;
    std::vector<Run> sockets_;
    std::vector<PlannedMessage> messages_;
};

}  // namespace vemo::net
