#pragma once
// Datagrams queued during a step and sent together: one sendmmsg per socket, the datagrams of
// one socket in the order they were queued, runs of equal datagrams to one destination as one
// segmented send (UDP_SEGMENT) that the receiver still gets as separate datagrams. Which goes in
// which call is the flush plan's; this sends it. The queued bytes are not copied: they must stay
// where they are until the next flush, and a socket must not be closed while it has datagrams
// queued.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/address.hpp"
#include "net/flush_plan.hpp"

namespace vemo::net {

class DatagramOutbox {
public:
    explicit DatagramOutbox(std::size_t capacity);
    ~DatagramOutbox();
    DatagramOutbox(const DatagramOutbox&) = delete;
    DatagramOutbox& operator=(const DatagramOutbox&) = delete;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == queued_.size(); }
    // `weight` is added to the sent or failed total of the flush that sends it.
    void add(int fd, ByteView bytes, const SocketAddress* destination, std::uint64_t weight);

    struct Totals {
        std::uint64_t sent = 0;
        std::uint64_t sent_weight = 0;
        std::uint64_t failed = 0;
    };
    Totals flush();

private:
    struct Messages;
    // Sends the k-th socket's call of the plan.
    void send_socket(std::size_t k, Totals& totals);

    std::vector<QueuedDatagram> queued_;
    std::size_t count_ = 0;
    bool segmentation_;  // UDP_SEGMENT: when the kernel has it, until it says otherwise
    FlushPlan plan_;
    std::unique_ptr<Messages> messages_;
};

}  // namespace vemo::net
