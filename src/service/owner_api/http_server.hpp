#pragma once
// The local HTTP/1.1 server's connections. The service's accept loop takes a permit for each
// accepted connection (none to be had: it closes the connection at once, without a reply) and
// spawns serve_http_connection with it; the permit goes back when the connection ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/owner_api/http_router.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo {

inline constexpr std::size_t max_http_connections = 64;

class ConnectionPermit;

// A counting semaphore that never waits: a connection is served with a permit or not at all.
// Only connections the server is working for keep their permit. When every permit is held, the
// connection that has waited longest on its client (for a request head, a body, or to take a
// reply) gives its permit to the new one and is closed; idle or slow clients then cannot keep
// the owner out. With every connection at work, the new one is refused.
class ConnectionLimit {
public:
    explicit ConnectionLimit(std::size_t permits = max_http_connections);
    std::optional<ConnectionPermit> try_acquire();
    std::size_t in_use() const;

private:
    struct Slot {
        bool waiting = true;      // a new connection waits for its first request
        std::uint64_t since = 0;  // order in which the current wait began
        bool displaced = false;
        std::function<void()> on_displaced;
    };
    struct Counter {
        mutable std::mutex mutex;
        std::size_t permits = 0;
        std::uint64_t next_order = 0;
        std::vector<std::shared_ptr<Slot>> held;
    };
    std::shared_ptr<Counter> counter_;
    friend class ConnectionPermit;
};

class ConnectionPermit {
public:
    ConnectionPermit(ConnectionPermit&& other) noexcept = default;
    ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
    ~ConnectionPermit();

    // The connection now waits on its client, and may be displaced until it works again. A wait
    // already under way keeps its start.
    void waiting();
    // The connection works on a request and keeps its permit meanwhile. False when it was
    // displaced before: the connection must end.
    bool working();
    bool displaced() const;
    // Called once, on the thread that displaces the connection, to close it; at once when the
    // connection has already been displaced. It must not block.
    void on_displaced(std::function<void()> close);

private:
    friend class ConnectionLimit;
    ConnectionPermit(std::shared_ptr<ConnectionLimit::Counter> counter, std::shared_ptr<ConnectionLimit::Slot> slot)
        : counter_(std::move(counter)), slot_(std::move(slot)) {}
    void release();
    std::shared_ptr<ConnectionLimit::Counter> counter_;
    std::shared_ptr<ConnectionLimit::Slot> slot_;
};

// Serves one accepted connection until the client closes it or a limit ends it. Runs on a
// strand made over the socket's executor, so it may be spawned on the multi-threaded runtime
// directly; accept the socket onto an executor no other task is serialised on (a strand of
// the caller's would make every connection wait for the others).
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                            ConnectionPermit permit, std::shared_ptr<ServiceState> state,
                                            std::shared_ptr<const HttpService> service);

}  // namespace vemo
