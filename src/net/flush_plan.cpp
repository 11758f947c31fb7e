/*
 * Builds the flush plan in two passes. order() fills the sending order with queue positions,
 * stably sorted by descriptor, and records each socket's range within it. messages(k) then walks
 * one socket's range and cuts it into messages, joining runs for UDP_SEGMENT only when asked. Both
 * keep only positions and a view of the caller's datagrams, so those must outlive every messages()
 * call, and each call overwrites the span the previous one returned.
 */
#include "net/flush_plan.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vemo::net {
namespace {

// Only the used bytes of each address are compared, so two entries of size 0 (connected peer)
// match without reading any address.
bool same_destination(const QueuedDatagram& a, const QueuedDatagram& b) {
    return a.destination_size == b.destination_size &&
           std::memcmp(&a.destination, &b.destination, a.destination_size) == 0;
}

}  // namespace

FlushPlan::FlushPlan(std::size_t capacity) {
    order_.reserve(capacity);
    sockets_.reserve(capacity);
    messages_.reserve(capacity);
}

void FlushPlan::order(std::span<const QueuedDatagram> queued) {
    queued_ = queued;
    order_.resize(queued.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // Mostly they are in socket order already (one socket's batch answers on one socket): then
    // the sort, and the buffer it would allocate, are skipped.
    auto by_fd = [&](std::size_t a, std::size_t b) { return queued[a].fd < queued[b].fd; };
    // The sort is stable, so a socket's datagrams keep their queue order: fds 5, 3, 5 give the
    // order 1, 0, 2.
    if (!std::is_sorted(order_.begin(), order_.end(), by_fd)) std::stable_sort(order_.begin(), order_.end(), by_fd);
    sockets_.clear();
    // Cuts the order into maximal ranges of one descriptor; an empty queue leaves no sockets.
    for (std::size_t i = 0; i < order_.size();) {
        std::size_t end = i + 1;
        while (end < order_.size() && queued[order_[end]].fd == queued[order_[i]].fd) ++end;
        sockets_.push_back({i, end});
        i = end;
    }
}

std::span<const PlannedMessage> FlushPlan::messages(std::size_t k, bool segmentation) {
    messages_.clear();
    const Run run = sockets_[k];
    for (std::size_t i = run.first; i < run.end;) {
        const QueuedDatagram& head = queued_[order_[i]];
        std::size_t size = head.bytes.size();
        std::size_t j = i + 1;
        // Empty datagrams and those over max_segment are never joined; each becomes a message of
        // count 1.
        if (segmentation && size <= max_segment && size > 0) {
            std::size_t total = size;
            while (j < run.end && j - i < max_segments && same_destination(head, queued_[order_[j]])) {
                std::size_t next = queued_[order_[j]].bytes.size();
                // Example with sizes 1200, 1200, 800, 1200 to one destination: a message of 3 with
                // segment 1200, closed by the 800, then a single 1200.
                if (next > size || next == 0 || total + next > max_segmented_bytes) break;
                total += next;
                ++j;
                if (next < size) break;  // a shorter one ends the run
            }
        }
        // A lone datagram gets segment 0 so no UDP_SEGMENT is set; joined sizes are at most
        // max_segment, so they fit in 16 bits.
        messages_.push_back({i, j - i, static_cast<std::uint16_t>(j - i > 1 ? size : 0)});
        i = j;
    }
    return messages_;
}

}  // namespace vemo::net
