#pragma once
// The local HTTP/1.1 server's connections. The service's accept loop takes a permit for each
// accepted connection (none free: it closes the connection at once, without a reply) and
// spawns serve_http_connection with it; the permit goes back when the connection ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "service/owner_api/http_router.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo {

inline constexpr std::size_t max_http_connections = 64;

class ConnectionPermit;

// A counting semaphore that never waits: a connection is served with a permit or not at all.
class ConnectionLimit {
public:
    explicit ConnectionLimit(std::size_t permits = max_http_connections);
    std::optional<ConnectionPermit> try_acquire();
    std::size_t in_use() const;

private:
    struct Counter {
        std::atomic<std::size_t> used{0};
        std::size_t permits;
    };
    std::shared_ptr<Counter> counter_;
    friend class ConnectionPermit;
};

class ConnectionPermit {
public:
    ConnectionPermit(ConnectionPermit&& other) noexcept = default;
    ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
    ~ConnectionPermit();

private:
    friend class ConnectionLimit;
    explicit ConnectionPermit(std::shared_ptr<ConnectionLimit::Counter> counter) : counter_(std::move(counter)) {}
    void release();
    std::shared_ptr<ConnectionLimit::Counter> counter_;
};

// Serves one accepted connection until the client closes it or a limit ends it. Runs on a
// strand made over the socket's executor, so it may be spawned on the multi-threaded runtime
// directly; accept the socket onto an executor no other task is serialised on (a strand of
// the caller's would make every connection wait for the others).
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                            ConnectionPermit permit, std::shared_ptr<ServiceState> state,
                                            std::shared_ptr<const HttpService> service);

}  // namespace vemo
