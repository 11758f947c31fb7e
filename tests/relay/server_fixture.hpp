#pragma once
// A TurnServer on loopback with a manual clock, and clients with valid credentials.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "turn_test_client.hpp"

namespace vemo::relay::test {

inline const std::string test_secret = "0123456789abcdef0123456789abcdef-secret";

class ServerFixture : public ::testing::Test {
protected:
    ManualClock clock;
    std::unique_ptr<TurnServer> server;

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

    std::unique_ptr<TurnTestClient> client(TurnTestClient::Transport t = TurnTestClient::Transport::Udp,
                                           const std::string& ip = "127.0.0.1", const std::string& name = "tester") {
        auto c = std::make_unique<TurnTestClient>(*server, t, ip);
        auto cred = rest_credential(test_secret, clock.unix_now() + 3600, name);
        c->set_credentials(cred.username, cred.password);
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
