/*
 * Implements the Poller interface on Linux epoll. Each descriptor is registered edge-triggered for
 * readability under a caller token, write interest is toggled by rewriting that registration, and
 * wait translates kernel events into ReadyEvent entries. Because registration is edge-triggered,
 * callers must read or write until would-block before waiting again.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/unique_fd.hpp"
#include "relay/poller.hpp"

namespace vemo::relay {
namespace {

class EpollPoller final : public Poller {
public:
    explicit EpollPoller(int fd) : fd_(fd) {}
    ~EpollPoller() override { ::close(fd_); }

    std::error_code add(int fd, std::uint64_t token) override {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = token;
        if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return net::last_error();
        return {};
    }

    std::error_code set_write_interest(int fd, std::uint64_t token, bool on) override {
        epoll_event ev{};
        // EPOLL_CTL_MOD replaces the whole mask, so readability and edge triggering are restated
        // each time.
        ev.events = EPOLLIN | EPOLLET | (on ? EPOLLOUT : 0u);
        ev.data.u64 = token;
        if (::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0) return net::last_error();
        return {};
    }

    void remove(int fd) override { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

    Result<std::size_t, std::error_code> wait(std::span<ReadyEvent> events, std::chrono::nanoseconds timeout) override {
        if (raw_.size() < events.size()) raw_.resize(events.size());
        long long ms = 0;
        // Rounds up to whole milliseconds, so a short positive timeout does not become a 0 ms busy
        // poll; for example, 1500 µs waits 2 ms. A zero or negative timeout polls without
        // blocking.
        if (timeout.count() > 0) ms = (timeout.count() + 999999) / 1000000;
        // The cap keeps the value within int range for epoll_wait.
        if (ms > 1000000) ms = 1000000;
        int n = ::epoll_wait(fd_, raw_.data(), static_cast<int>(events.size()), static_cast<int>(ms));
        if (n < 0) {
            if (errno == EINTR) return std::make_error_code(std::errc::interrupted);
            return net::last_error();
        }
        for (int i = 0; i < n; ++i) {
            std::uint32_t e = raw_[i].events;
            events[i].token = raw_[i].data.u64;
            // Errors and hang-ups count as readable, so the owner's next read observes the failure
            // or the end of stream.
            events[i].readable = (e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            events[i].writable = (e & EPOLLOUT) != 0;
        }
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
    std::vector<epoll_event> raw_;
};

}  // namespace

Result<std::unique_ptr<Poller>, std::error_code> make_epoll_poller() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return net::last_error();
    return std::unique_ptr<Poller>(new EpollPoller(fd));
}

}  // namespace vemo::relay
