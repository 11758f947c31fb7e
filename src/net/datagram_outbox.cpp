#include "net/datagram_outbox.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vemo::net {

// The headers of one socket's call, built from the plan.
struct DatagramOutbox::Messages {
    std::vector<mmsghdr> headers;
    std::vector<iovec> vectors;
    std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
};

namespace {

// Whether this kernel segments UDP sends (UDP_SEGMENT, Linux 4.18 on). An older one would not
// refuse the option but send the whole run as one datagram, so it is asked first.
bool kernel_segments_udp() {
    static const bool supported = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int size = 0;
        socklen_t len = sizeof size;
        bool ok = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
        ::close(fd);
        return ok;
    }();
    return supported;
}

// The kernel or the route's device cannot segment at all.
bool segmentation_unsupported(int error) { return error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT; }

// This run could not be segmented (a segment larger than the path allows, say).
bool segmentation_refused(int error) { return segmentation_unsupported(error) || error == EINVAL || error == EMSGSIZE; }

sockaddr* destination_of(QueuedDatagram& d) {
    return d.destination_size ? reinterpret_cast<sockaddr*>(&d.destination) : nullptr;
}

}  // namespace

DatagramOutbox::DatagramOutbox(std::size_t capacity)
    : queued_(capacity),
      segmentation_(kernel_segments_udp()),
      plan_(capacity),
      messages_(std::make_unique<Messages>()) {
    messages_->headers.resize(capacity);
    messages_->vectors.resize(capacity);
    messages_->controls.resize(capacity);
}

DatagramOutbox::~DatagramOutbox() = default;

void DatagramOutbox::add(int fd, ByteView bytes, const SocketAddress* destination, std::uint64_t weight) {
    QueuedDatagram& d = queued_[count_++];
    d.fd = fd;
    d.bytes = bytes;
    d.weight = weight;
    d.destination_size = destination ? to_sockaddr(*destination, d.destination) : 0;
}

DatagramOutbox::Totals DatagramOutbox::flush() {
    Totals totals;
    if (count_ == 0) return totals;
    plan_.order(std::span<const QueuedDatagram>(queued_).first(count_));
    for (std::size_t k = 0; k < plan_.sockets(); ++k) send_socket(k, totals);
    count_ = 0;
    return totals;
}

void DatagramOutbox::send_socket(std::size_t k, Totals& totals) {
    int fd = plan_.socket(k);
    // Planned here rather than for the whole flush: a kernel that turns out unable to segment
    // leaves the later sockets' runs unjoined.
    std::span<const PlannedMessage> planned = plan_.messages(k, segmentation_);
    std::span<const std::size_t> order = plan_.sending_order();
    Messages& m = *messages_;
    std::size_t vector_at = 0;
    for (std::size_t g = 0; g < planned.size(); ++g) {
        const PlannedMessage& p = planned[g];
        QueuedDatagram& head = queued_[order[p.first]];
        msghdr& h = m.headers[g].msg_hdr;
        h = {};
        if (head.destination_size) {
            h.msg_name = &head.destination;
            h.msg_namelen = head.destination_size;
        }
        h.msg_iov = &m.vectors[vector_at];
        h.msg_iovlen = p.count;
        for (std::size_t i = 0; i < p.count; ++i) {
            ByteView bytes = queued_[order[p.first + i]].bytes;
            m.vectors[vector_at++] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        }
        if (p.count > 1) {
            h.msg_control = m.controls[g].data();
            h.msg_controllen = m.controls[g].size();
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::memcpy(CMSG_DATA(c), &p.segment, sizeof p.segment);
        }
    }

    auto account = [&](std::size_t position, bool sent) {
        if (sent) {
            ++totals.sent;
            totals.sent_weight += queued_[order[position]].weight;
        } else {
            ++totals.failed;
        }
    };
    auto account_message = [&](const PlannedMessage& p, bool sent) {
        for (std::size_t i = 0; i < p.count; ++i) account(p.first + i, sent);
    };
    std::size_t done = 0;
    while (done < planned.size()) {
        int n = ::sendmmsg(fd, m.headers.data() + done, static_cast<unsigned>(planned.size() - done), MSG_NOSIGNAL);
        if (n > 0) {
            for (int i = 0; i < n; ++i) account_message(planned[done + static_cast<std::size_t>(i)], true);
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const PlannedMessage& p = planned[done];
        int error = errno;
        if (p.count > 1 && segmentation_refused(error)) {
            // These go one by one (and when the kernel cannot segment at all, every later
            // datagram too).
            if (segmentation_unsupported(error)) segmentation_ = false;
            for (std::size_t i = 0; i < p.count; ++i) {
                QueuedDatagram& d = queued_[order[p.first + i]];
                ssize_t r;
                do {
                    r = ::sendto(fd, d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL, destination_of(d),
                                 d.destination_size);
                } while (r < 0 && errno == EINTR);
                account(p.first + i, r >= 0);
            }
        } else {
            // A full buffer, an ICMP error, ...: these datagrams are lost.
            account_message(p, false);
        }
        ++done;
    }
}

}  // namespace vemo::net
