#pragma once
// Receives several datagrams with one call (recvmmsg) into fixed slots, each datagram at an
// offset inside its slot so that a header can be written in front of it. A call that returns
// fewer datagrams than it asked for found the queue empty (or met an error, which readiness
// reports again), so an edge-triggered reader may stop there without another call.
#include <cstdint>
#include <memory>

#include "common/address.hpp"
#include "net/io_result.hpp"

namespace vemo::net {

class DatagramBatch {
public:
    // Each datagram lands at `offset` in its slot with `tail` bytes left free behind the
    // longest one that fits.
    DatagramBatch(std::size_t slots, std::size_t slot_size, std::size_t offset, std::size_t tail);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Ok with the number of datagrams in `bytes` (at least 1), WouldBlock, or Failed.
    IoResult receive(int fd, std::size_t at_most);
    std::size_t slots() const { return slots_; }
    std::uint8_t* slot(std::size_t i) const { return memory_.get() + i * slot_size_; }
    std::size_t size(std::size_t i) const;
    SocketAddress source(std::size_t i) const;

private:
    struct Headers;
    std::size_t slots_;
    std::size_t slot_size_;
    std::size_t offset_;
    std::size_t tail_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::unique_ptr<Headers> headers_;
};

}  // namespace vemo::net
