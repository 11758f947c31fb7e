/*
 * Owns one contiguous buffer of slots plus reusable recvmmsg headers. receive rebuilds the headers
 * for the first slots it asks for and reads without blocking. size and source then report the
 * per-slot results of that call, which are meaningful only for indexes below the count it
 * returned.
 */
#include "net/datagram_batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vemo::net {

struct DatagramBatch::Headers {
    std::vector<mmsghdr> messages;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> sources;
};

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slot_size, std::size_t offset, std::size_t tail)
    : slots_(slots),
      slot_size_(slot_size),
      offset_(offset),
      tail_(tail),
      // Pages are touched only where datagrams land, so the slots cost little resident memory.
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(slots * slot_size)),
      headers_(std::make_unique<Headers>()) {
    // The headers are allocated once and reused by every receive.
    headers_->messages.resize(slots);
    headers_->vectors.resize(slots);
    headers_->sources.resize(slots);
}

DatagramBatch::~DatagramBatch() = default;

IoResult DatagramBatch::receive(int fd, std::size_t at_most) {
    std::size_t count = std::min(at_most, slots_);
    Headers& h = *headers_;
    for (std::size_t i = 0; i < count; ++i) {
        // Each datagram gets slot_size - offset - tail bytes, so offset + tail must stay below
        // slot_size. For example, a 2048-byte slot with offset 64 and tail 16 receives up to 1968
        // bytes.
        h.vectors[i] = {slot(i) + offset_, slot_size_ - offset_ - tail_};
        msghdr& m = h.messages[i].msg_hdr;
        // This is reset on each call because recvmmsg writes back msg_namelen and the flags.
        m = {};
        m.msg_name = &h.sources[i];
        m.msg_namelen = sizeof(sockaddr_storage);
        m.msg_iov = &h.vectors[i];
        m.msg_iovlen = 1;
        h.messages[i].msg_len = 0;
    }
    for (;;) {
        // A null timeout together with MSG_DONTWAIT returns at once with whatever is queued.
        int n = ::recvmmsg(fd, h.messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {IoStatus::WouldBlock, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Failed, 0, errno};
    }
}

// msg_len is the byte count recvmmsg stored for slot i, at most the slot's receive length.
std::size_t DatagramBatch::size(std::size_t i) const { return headers_->messages[i].msg_len; }

SocketAddress DatagramBatch::source(std::size_t i) const { return from_sockaddr(headers_->sources[i]); }

}  // namespace vemo::net
