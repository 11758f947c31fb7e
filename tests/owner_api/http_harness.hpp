/*
 * Runs the service's HTTP handling on a loopback port chosen by the operating system, with the
 * store wrapped in a ServiceState and connections admitted through a ConnectionLimit. The
 * constructor starts accept_connections on the runtime's io context. Each accepted socket that
 * gets a permit is served by serve_http_connection as its own detached coroutine. The destructor
 * closes the acceptor, which ends the accept loop, then shuts the runtime down.
 */
#pragma once
// A local HTTP server on 127.0.0.1 with a port of its own, served on the two-worker runtime like
// the service's, and a plain blocking client that sees the bytes of every reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "access/store.hpp"
#include "common/clock.hpp"
#include "service/owner_api/http_server.hpp"
#include "service/runtime.hpp"
#include "support/http_client.hpp"

namespace vemo::test {

// Minimal bodies handed to WebAssets by default, so asset routes have known bytes to compare.
inline constexpr std::string_view test_index = "<!doctype html><title>Vemo</title>";
inline constexpr std::string_view test_script = "export {};";
inline constexpr std::string_view test_style = "body{}";

// The accept loop the service runs: one permit per connection, none free means closed at once.
inline asio::awaitable<void> accept_connections(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                                std::shared_ptr<ConnectionLimit> limit,
                                                std::shared_ptr<ServiceState> state,
                                                std::shared_ptr<const HttpService> service) {
    for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::endpoint peer;
        // redirect_error turns accept failures into ec instead of exceptions.
        auto socket = co_await acceptor->async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Once the acceptor is closed, as the TestServer destructor does, the loop ends; other
            // accept errors are skipped and accepting goes on.
            if (!acceptor->is_open()) co_return;
            continue;
        }
        auto permit = limit->try_acquire();
        // With no permit free, the socket is closed without a reply.
        if (!permit) {
            socket.close(ec);
            continue;
        }
        // The permit moves into the connection's coroutine, so it stays with that connection while
        // it is served.
        asio::co_spawn(acceptor->get_executor(),
                       serve_http_connection(std::move(socket), peer, std::move(*permit), state, service),
                       asio::detached);
    }
}

class TestServer {
public:
    // The store is moved into a new service state; the service gets the runtime's pool.
    TestServer(AccessStore store, HttpLimits limits = {}, Clock* clock = &real_clock(),
               WebAssets assets = {test_index, test_script, test_style, {}})
        : runtime_(std::make_unique<Runtime>()), state_(std::make_shared<ServiceState>(std::move(store))) {
        auto service = std::make_shared<HttpService>();
        service->assets = assets;
        service->blocking = &runtime_->blocking_pool();
        service->limits = limits;
        service->clock = clock;
        service_ = service;
        acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(
            runtime_->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = acceptor_->local_endpoint().port();
        asio::co_spawn(runtime_->io(), accept_connections(acceptor_, limit_, state_, service_), asio::detached);
    }
    ~TestServer() {
        // The close is posted to the io context rather than done here, so it runs where the accept
        // loop runs and completes its pending accept with an error.
        asio::post(runtime_->io(), [a = acceptor_] {
            boost::system::error_code ec;
            a->close(ec);
        });
        runtime_->shutdown();
    }

    std::uint16_t port() const { return port_; }
    ServiceState& state() { return *state_; }
    std::shared_ptr<ServiceState> shared_state() { return state_; }
    HttpService& service() { return const_cast<HttpService&>(*service_); }
    const ConnectionLimit& limit() const { return *limit_; }
    Runtime& runtime() { return *runtime_; }

private:
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<ServiceState> state_;
    std::shared_ptr<const HttpService> service_;
    // Initialised before the constructor body runs, since the accept loop started there takes a
    // copy of this pointer.
    std::shared_ptr<ConnectionLimit> limit_ = std::make_shared<ConnectionLimit>();
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
};

}  // namespace vemo::test
