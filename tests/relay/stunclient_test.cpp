// A STUN client of another origin (coturn's turnutils_stunclient) gets a Binding answer from
// our server, which runs on a thread of its own here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "relay/relay_threads.hpp"
#include "relay/server.hpp"
#include "support/process.hpp"

namespace vemo::relay {
namespace {

TEST(ForeignStunClient, GetsABindingAnswer) {
    const char* tool = "/usr/bin/turnutils_stunclient";
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "turnutils_stunclient (Debian package coturn) is not installed";
    auto config = default_turn_server_config(std::string(32, 'k'));
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    auto created = TurnServer::create(config);
    ASSERT_TRUE(created) << created.error().text();
    std::uint16_t port = (*created)->udp_address().port;
    auto relay = spawn_relay_thread(SupervisedRelayWorker{std::move(*created), std::make_shared<RelayStopFlag>(false),
                                                          std::make_shared<RelayStats>()});
    ASSERT_TRUE(relay) << relay.error().message();
    test::ProcessOptions options;
    options.env = test::current_environment();
    options.timeout = std::chrono::seconds(20);
    auto result = test::run_process({tool, "-p", std::to_string(port), "-L", "127.0.0.1", "127.0.0.1"}, options);
    relay->stop();
    std::string out = result.out + result.err;
    EXPECT_EQ(result.status, 0) << out;
    // The tool prints the reflexive address it was told: our XOR-MAPPED-ADDRESS.
    EXPECT_NE(out.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << out;
}

}  // namespace
}  // namespace vemo::relay
