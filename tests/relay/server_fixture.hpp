#pragma once
// A TurnServer on loopback with a manual clock, and clients with valid credentials.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/socket.hpp"
#include "support/turn_test_client.hpp"

namespace vemo::relay::test {

// The tests bind sockets of their own with the network library's helper.
using net::open_bound_udp;

inline const std::string test_secret = "0123456789abcdef0123456789abcdef-secret";

class ServerFixture : public ::testing::Test {
protected:
    ManualClock clock;
    std::unique_ptr<TurnServer> server;
    std::set<std::pair<bool, std::string>> handed_out;  // (UDP?, local address) of every client

    void start(const std::function<void(TurnServerConfig&)>& change = {}, TurnServerEnv env = {}) {
        auto config = default_turn_server_config(test_secret);
        config.listen = *SocketAddress::parse("127.0.0.1:0");
        config.allow_loopback_peers = true;
        if (change) change(config);
        env.clock = &clock;
        auto created = TurnServer::create(config, std::move(env));
        // Thrown, not asserted, so the test stops here rather than going on without a server.
        if (!created) throw std::runtime_error("the server did not start: " + created.error().text());
        server = std::move(*created);
    }

    // Each client gets a local address no earlier client of this test had: the kernel may give a
    // closed client's port to the next socket, which would then meet that client's allocation.
    std::unique_ptr<TurnTestClient> client(TurnTestClient::Transport t = TurnTestClient::Transport::Udp,
                                           const std::string& ip = "127.0.0.1", const std::string& name = "tester") {
        auto c = std::make_unique<TurnTestClient>(*server, t, ip);
        std::vector<std::unique_ptr<TurnTestClient>> refused;  // held open so the kernel moves on
        while (!handed_out.insert({t == TurnTestClient::Transport::Udp, c->local().to_string()}).second) {
            if (refused.size() == 64) throw std::runtime_error("no fresh client port after 64 tries");
            refused.push_back(std::exchange(c, std::make_unique<TurnTestClient>(*server, t, ip)));
        }
        c->set_credentials(rest_credential(test_secret, clock.unix_now() + 3600, name));
        return c;
    }

    // Drives the server a few steps without expecting anything.
    void pump(int steps = 5) {
        for (int i = 0; i < steps; ++i) server->poll_once(std::chrono::milliseconds(1));
    }

    // Advances the clock and lets housekeeping run.
    void pass(std::chrono::nanoseconds d) {
        clock.advance(d);
        pump(2);
    }
};

}  // namespace vemo::relay::test
