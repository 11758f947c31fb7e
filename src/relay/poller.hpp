#pragma once
// Readiness notification for the relay's own loop: edge-triggered registrations for
// readability, with write interest added and removed per socket. Nothing TURN-specific.
// An error or hang-up on a socket is reported as readable, so the reader meets the error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "common/result.hpp"

namespace vemo::relay {

struct ReadyEvent {
    std::uint64_t token = 0;
    bool readable = false;
    bool writable = false;
};

class Poller {
public:
    virtual ~Poller() = default;
    // Registers fd for readability (edge-triggered) under the token.
    virtual std::error_code add(int fd, std::uint64_t token) = 0;
    // Changes the write interest of a registered fd.
    virtual std::error_code set_write_interest(int fd, std::uint64_t token, bool on) = 0;
    virtual void remove(int fd) = 0;
    // Waits up to the timeout (rounded up to whole milliseconds) for events. An interrupted
    // wait is std::errc::interrupted.
    virtual Result<std::size_t, std::error_code> wait(std::span<ReadyEvent> events,
                                                      std::chrono::nanoseconds timeout) = 0;
};

Result<std::unique_ptr<Poller>, std::error_code> make_epoll_poller();

}  // namespace vemo::relay
