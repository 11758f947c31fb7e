#pragma once
// The input or output buffer of a stream connection: bytes with a read (or write) position,
// grown on demand up to the stream limit.
#include <cstdint>
#include <memory>

#include "common/bytes.hpp"

namespace vemo::relay {

struct StreamBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;  // read (or write) position
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    ByteView pending() const { return {data.get() + begin, end - begin}; }
    // Moves the unread bytes to the front.
    void compact();
    // Room for `total` bytes from the start: at least 4096, doubling, at most max_stream_buffer
    // unless `total` is more. Growing also compacts.
    void reserve_total(std::size_t total);
    void clear() { begin = end = 0; }
};

}  // namespace vemo::relay
