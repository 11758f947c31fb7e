/*
 * Wraps Linux socket calls so that failures come back as error codes or IoResult values rather
 * than as errno. Sockets are opened non-blocking and close-on-exec. receive_datagram polls only
 * once the queue is empty. DatagramBatch rebuilds per-slot recvmmsg headers that point into its
 * own slot memory. DatagramOutbox keeps per-entry arrays that add() fills; flush() then sorts them
 * by socket, joins runs into segmented messages, sends each socket's messages with sendmmsg and
 * resets the count.
 */
#include "net/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace vemo::net {

// fd_ becomes -1 afterwards, so a second reset, or the destructor after release(), closes nothing.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

Result<UniqueFd, std::error_code> open_socket(IpAddress::Family family_of, int type) {
    int family = family_of == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    // The flags are given to socket() itself, so no separate fcntl call is needed; on failure the
    // UniqueFd is empty and errno is read at once.
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return last_error();
    if (family == AF_INET6) {
        // Said explicitly: an IPv6 socket serves IPv6 only, whatever the host's default.
        int one = 1;
        // Returning the error destroys fd, which closes the half-set-up socket.
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return last_error();
    }
    return fd;
}

}  // namespace

Result<UniqueFd, std::error_code> open_udp(IpAddress::Family family) { return open_socket(family, SOCK_DGRAM); }

std::error_code bind_to(int fd, const SocketAddress& address) {
    sockaddr_storage ss;
    // to_sockaddr returns the length used by the address's family, and that length, not sizeof ss,
    // is what bind receives.
    socklen_t len = to_sockaddr(address, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

std::error_code connect_to(int fd, const SocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

std::error_code set_non_blocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // F_SETFL is skipped when the flag already has the wanted value, so a no-op costs one system
    // call.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
    return {};
}

std::error_code set_reuse_port(int fd) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return last_error();
    return {};
}

Result<UniqueFd, std::error_code> open_bound_udp(const SocketAddress& address, bool reuse_port) {
    auto fd = open_socket(address.ip.family, SOCK_DGRAM);
    if (!fd) return fd.error();
    if (reuse_port) {
        // SO_REUSEPORT has to be set before bind to apply to this socket's binding.
        if (auto ec = set_reuse_port(fd->get())) return ec;
    }
    if (auto ec = bind_to(fd->get(), address)) return ec;
    // Moving out of the result hands the descriptor to the caller; the moved-from UniqueFd holds
    // -1 and closes nothing.
    return std::move(*fd);
}

Result<UniqueFd, std::error_code> open_tcp_listener(const SocketAddress& address, int backlog) {
    auto fd = open_socket(address.ip.family, SOCK_STREAM);
    if (!fd) return fd.error();
    int one = 1;
    // Set before bind, SO_REUSEADDR lets the listener bind a port that still has connections in
    // TIME_WAIT.
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
    if (auto ec = bind_to(fd->get(), address)) return ec;
    if (::listen(fd->get(), backlog) != 0) return last_error();
    return std::move(*fd);
}

Result<SocketAddress, std::error_code> local_address(int fd) {
    // Zeroed so that bytes beyond what getsockname writes are not left undefined when
    // from_sockaddr reads the structure.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_sockaddr(ss);
}

IoResult receive_datagram(int fd, std::span<std::uint8_t> buffer, SocketAddress& source,
                          std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // The deadline is set on the first empty read with a positive timeout, so a datagram that is
    // already queued costs no clock read.
    std::optional<clock::time_point> deadline;  // read only when the queue is empty
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket; waiting is left to
        // poll. A longer datagram is truncated and n is the number of bytes copied.
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            source = from_sockaddr(ss);
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        // An interrupted read is retried at once, and the deadline is kept.
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, 0, errno};
        if (timeout.count() <= 0) return {IoStatus::WouldBlock, 0, 0};
        if (!deadline) deadline = clock::now() + timeout;
        // Rounded up, so 0.4 ms left becomes 1 ms rather than 0 and the wait is not ended before
        // the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) return {IoStatus::WouldBlock, 0, 0};
        pollfd p{fd, POLLIN, 0};
        // poll takes an int, so the wait is capped at 2^30 ms. Whatever poll returns (ready, timed
        // out or interrupted), the loop reads again and recomputes the time left, so a timeout
        // ends as WouldBlock.
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
        if (r < 0 && errno != EINTR) return {IoStatus::Failed, 0, errno};
    }
}

IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination) {
    sockaddr_storage ss;
    socklen_t len = 0;
    // With no destination, len stays 0 and sendto gets a null address, which on a connected socket
    // sends to its peer.
    if (destination) len = to_sockaddr(*destination, ss);
    for (;;) {
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             destination ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
        if (n >= 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
        return {IoStatus::Failed, 0, errno};
    }
}

// One header, buffer vector and source address per slot; index i of each always pairs with slot i.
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
    // Sized once here, so receive only rewrites entries and never allocates.
    headers_->messages.resize(slots);
    headers_->vectors.resize(slots);
    headers_->sources.resize(slots);
}

DatagramBatch::~DatagramBatch() = default;

IoResult DatagramBatch::receive(int fd, std::size_t at_most) {
    std::size_t count = std::min(at_most, slots_);
    Headers& h = *headers_;
    for (std::size_t i = 0; i < count; ++i) {
        // Example with slot_size 2048, offset 16 and tail 32: a datagram of up to 2000 bytes lands
        // at byte 16 of its slot. offset plus tail must stay below slot_size.
        h.vectors[i] = {slot(i) + offset_, slot_size_ - offset_ - tail_};
        msghdr& m = h.messages[i].msg_hdr;
        // Reset on every call, because the previous recvmmsg rewrote msg_namelen and the flags.
        m = {};
        m.msg_name = &h.sources[i];
        m.msg_namelen = sizeof(sockaddr_storage);
        m.msg_iov = &h.vectors[i];
        m.msg_iovlen = 1;
        h.messages[i].msg_len = 0;
    }
    for (;;) {
        // MSG_DONTWAIT returns whatever is queued at once, up to count, instead of waiting to fill
        // every slot.
        int n = ::recvmmsg(fd, h.messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {IoStatus::WouldBlock, 0, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Failed, 0, errno};
    }
}

// msg_len is the length of the datagram that the last receive put in slot i; it is meaningful only
// for i below the count that receive returned.
std::size_t DatagramBatch::size(std::size_t i) const { return headers_->messages[i].msg_len; }

SocketAddress DatagramBatch::source(std::size_t i) const { return from_sockaddr(headers_->sources[i]); }

// Parallel arrays indexed by add order, plus a permutation that puts them in socket order. groups,
// messages, group_vectors and controls are rebuilt for each socket during a flush.
struct DatagramOutbox::Entries {
    std::vector<int> fds;
    std::vector<std::uint64_t> weights;
    std::vector<std::size_t> order;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> destinations;
    std::vector<socklen_t> destination_sizes;

    // One socket's share of a flush: its messages (single datagrams, or equal datagrams to one
    // destination sent as one segmented message), each with its entries.
    struct Group {
        std::size_t first = 0;  // index into the sorted order
        std::size_t count = 0;
    };
    std::vector<Group> groups;
    std::vector<mmsghdr> messages;
    std::vector<iovec> group_vectors;
    // Each message has its own control buffer, sized for a single cmsg holding a 16-bit segment
    // size.
    std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
};

namespace {

// Whether this kernel segments UDP sends (UDP_SEGMENT, Linux 4.18 on). An older one would not
// refuse the option but send the whole run as one datagram, so it is asked first.
bool kernel_segments_udp() {
    // A function-local static is initialised once, even when several threads call this at the same
    // time; the probe socket is closed right away.
    static const bool supported = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int size = 0;
        socklen_t len = sizeof size;
        // Support is judged only by whether the kernel accepts getsockopt on UDP_SEGMENT.
        bool ok = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
        ::close(fd);
        return ok;
    }();
    return supported;
}

}  // namespace

DatagramOutbox::DatagramOutbox(std::size_t capacity)
    : capacity_(capacity), segmentation_(kernel_segments_udp()), entries_(std::make_unique<Entries>()) {
    Entries& e = *entries_;
    // Every array is sized to capacity here, so that add and flush do not allocate; groups only
    // reserves because it is cleared and refilled.
    e.fds.resize(capacity);
    e.weights.resize(capacity);
    e.order.resize(capacity);
    e.vectors.resize(capacity);
    e.destinations.resize(capacity);
    e.destination_sizes.resize(capacity);
    e.groups.reserve(capacity);
    e.messages.resize(capacity);
    e.group_vectors.resize(capacity);
    e.controls.resize(capacity);
}

DatagramOutbox::~DatagramOutbox() = default;

void DatagramOutbox::add(int fd, ByteView bytes, const SocketAddress* destination, std::uint64_t weight) {
    Entries& e = *entries_;
    // There is no bounds check: callers must test full() before each add.
    std::size_t i = count_++;
    e.fds[i] = fd;
    e.weights[i] = weight;
    // Only the pointer is kept, so the bytes must stay valid until flush; const_cast is needed
    // only because iovec's base is not const, and sendmmsg only reads through it.
    e.vectors[i] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // The destination is converted now and stored by value; size 0 means the socket's connected
    // peer.
    e.destination_sizes[i] = destination ? to_sockaddr(*destination, e.destinations[i]) : 0;
}

namespace {

// Segmented sends carry datagrams that fit a common link; larger ones go one by one.
constexpr std::size_t max_segment = 1400;
constexpr std::size_t max_segments = 64;
constexpr std::size_t max_segmented_bytes = 60000;  // one UDP datagram's worth, with room to spare

bool same_destination(const DatagramOutbox::Entries& e, std::size_t a, std::size_t b) {
    return e.destination_sizes[a] == e.destination_sizes[b] &&
           std::memcmp(&e.destinations[a], &e.destinations[b], e.destination_sizes[a]) == 0;
}

// The kernel or the route's device cannot segment at all.
bool segmentation_unsupported(int error) { return error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT; }

// This run could not be segmented (a segment larger than the path allows, say).
bool segmentation_refused(int error) { return segmentation_unsupported(error) || error == EINVAL || error == EMSGSIZE; }

}  // namespace

DatagramOutbox::Totals DatagramOutbox::flush() {
    Totals totals;
    // An empty outbox returns zero totals without making any system call.
    if (count_ == 0) return totals;
    Entries& e = *entries_;
    // The datagrams of one socket side by side, in their order, so each socket needs one call.
    // Mostly they already are (one socket's batch answers on one socket): then the sort, and
    // the buffer it would allocate, are skipped.
    for (std::size_t i = 0; i < count_; ++i) e.order[i] = i;
    auto fds_end = e.fds.begin() + static_cast<long>(count_);
    // When the descriptors are already in order, order stays the identity.
    if (!std::is_sorted(e.fds.begin(), fds_end))
        std::stable_sort(e.order.begin(), e.order.begin() + static_cast<long>(count_),
                         [&](std::size_t a, std::size_t b) { return e.fds[a] < e.fds[b]; });
    std::size_t start = 0;
    while (start < count_) {
        int fd = e.fds[e.order[start]];
        std::size_t end = start;
        while (end < count_ && e.fds[e.order[end]] == fd) ++end;

        // Runs of datagrams of one size to one destination (the last may be shorter) become one
        // segmented message: the kernel then cuts them apart again, but routes them once.
        e.groups.clear();
        for (std::size_t i = start; i < end;) {
            std::size_t size = e.vectors[e.order[i]].iov_len;
            std::size_t j = i + 1;
            if (segmentation_ && size <= max_segment && size > 0) {
                std::size_t total = size;
                while (j < end && j - i < max_segments && same_destination(e, e.order[i], e.order[j])) {
                    std::size_t next = e.vectors[e.order[j]].iov_len;
                    if (next > size || next == 0 || total + next > max_segmented_bytes) break;
                    total += next;
                    ++j;
                    if (next < size) break;  // a shorter one ends the run
                }
            }
            e.groups.push_back({i, j - i});
            i = j;
        }
        std::size_t vector_at = 0;
        for (std::size_t g = 0; g < e.groups.size(); ++g) {
            const auto& group = e.groups[g];
            std::size_t head = e.order[group.first];
            msghdr& m = e.messages[g].msg_hdr;
            m = {};
            // With size 0, msg_name stays null and the kernel sends to the connected peer.
            if (e.destination_sizes[head]) {
                m.msg_name = &e.destinations[head];
                m.msg_namelen = e.destination_sizes[head];
            }
            // group_vectors is filled contiguously across messages; the total never exceeds
            // count_, which never exceeds capacity.
            m.msg_iov = &e.group_vectors[vector_at];
            m.msg_iovlen = group.count;
            for (std::size_t k = 0; k < group.count; ++k)
                e.group_vectors[vector_at++] = e.vectors[e.order[group.first + k]];
            // Example: three 1200-byte datagrams become one 3600-byte message with segment 1200,
            // which the kernel cuts back into three datagrams.
            if (group.count > 1) {
                m.msg_control = e.controls[g].data();
                m.msg_controllen = e.controls[g].size();
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                auto segment = static_cast<std::uint16_t>(e.vectors[head].iov_len);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
        }

        // Counts are per datagram, not per message; weights are summed only for datagrams that
        // were sent.
        auto account = [&](const Entries::Group& group, bool sent) {
            for (std::size_t k = 0; k < group.count; ++k) {
                if (sent) {
                    ++totals.sent;
                    totals.sent_weight += e.weights[e.order[group.first + k]];
                } else {
                    ++totals.failed;
                }
            }
        };
        std::size_t done = 0;
        while (done < e.groups.size()) {
            // sendmmsg counts a segmented message as one, so done advances by messages while
            // account credits every datagram in each message.
            int n =
                ::sendmmsg(fd, e.messages.data() + done, static_cast<unsigned>(e.groups.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                for (int k = 0; k < n; ++k) account(e.groups[done + static_cast<std::size_t>(k)], true);
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The message at done failed; it is handled and skipped, and sending resumes with the
            // next one.
            const auto& group = e.groups[done];
            int error = errno;
            // A refused run falls back to one sendto per datagram. An unsupported error also
            // clears segmentation_, which affects the sockets still to be grouped in this flush
            // and every later flush; EINVAL and EMSGSIZE affect only this run.
            if (group.count > 1 && segmentation_refused(error)) {
                // These go one by one (and when the kernel cannot segment at all, every later
                // datagram too).
                if (segmentation_unsupported(error)) segmentation_ = false;
                for (std::size_t k = 0; k < group.count; ++k) {
                    const iovec& v = e.vectors[e.order[group.first + k]];
                    std::size_t entry = e.order[group.first + k];
                    sockaddr* to =
                        e.destination_sizes[entry] ? reinterpret_cast<sockaddr*>(&e.destinations[entry]) : nullptr;
                    ssize_t r;
                    do {
                        r = ::sendto(fd, v.iov_base, v.iov_len, MSG_NOSIGNAL, to, e.destination_sizes[entry]);
                    } while (r < 0 && errno == EINTR);
                    // Each datagram of the run is counted as sent or failed on its own.
                    account({group.first + k, 1}, r >= 0);
                }
            } else {
                // A full buffer, an ICMP error, ...: these datagrams are lost.
                account(group, false);
            }
            ++done;
        }
        start = end;
    }
    // Only the count is reset; the arrays keep stale entries until add overwrites them.
    count_ = 0;
    return totals;
}

// EAGAIN and every errno not listed here return false.
bool is_datagram_soft_error(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EPROTO:
        case EMSGSIZE: return true;
        default: return false;
    }
}

}  // namespace vemo::net
