/*
 * Keeps the unread bytes at [begin, end) of one heap block: compact slides them to the front, and
 * reserve_total moves them into a larger block.
 */
#include "relay/stream_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "relay/stream_framer.hpp"

namespace vemo::relay {

void StreamBuffer::compact() {
    if (begin == 0) return;
    if (end > begin) std::memmove(data.get(), data.get() + begin, end - begin);
    end -= begin;
    begin = 0;
}

void StreamBuffer::reserve_total(std::size_t total) {
    if (total <= capacity) return;
    // Capacity 0 and total 10000 grow 4096, 8192, 16384; total 200000 clamps to 131072 and is then
    // raised to 200000.
    std::size_t grown = std::max<std::size_t>(capacity ? capacity : 4096, 4096);
    while (grown < total) grown *= 2;
    grown = std::min(grown, max_stream_buffer);
    if (grown < total) grown = total;
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (end > begin) std::memcpy(fresh.get(), data.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    data = std::move(fresh);
    capacity = grown;
}

}  // namespace vemo::relay
