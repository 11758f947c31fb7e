// The standard service end to end, with real processes and independent clients: vemo-node
// starts its vemo-turn child and becomes ready; an owner, a device and a participant played by
// nostr-tools pair, grant and ask for credentials; with those credentials a TURN client of our
// own relays datagrams through the child to an echo peer and back; SIGTERM stops it all.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/key_pair.hpp"
#include "support/node_launch.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "turn_test_client.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using relay::test::RemoteServer;
using relay::test::TurnTestClient;
using relay::test::UdpPeer;

bool node_modules_present() {
    return std::filesystem::exists(test::source_dir() + "/tests/js/node_modules/nostr-tools");
}

TEST(EndToEnd, PairGrantCredentialsAndRelayThroughTheChild) {
    if (!node_modules_present()) GTEST_SKIP() << "tests/js/node_modules is missing; run scripts/setup";
    auto owner = test::fresh_key_pair(), device = test::fresh_key_pair(), participant = test::fresh_key_pair();
    // The real relay program, on 16 relay ports of its own; the TURN and TLS ports lie outside
    // them, or the node refuses them.
    test::NodeLaunch launch({.owner_keys = owner.public_hex,
                             .turn_secret = "end-to-end secret that is long enough",
                             .fake_relay = false,
                             .relay_port_count = 16,
                             .tls_port = true});
    const std::uint16_t http_port = launch.http_port();
    const std::uint16_t turn_port = launch.turn_port();
    test::Child node = launch.start();

    // Ready once the child answered the probe.
    std::string status = test::wait_for_status(http_port, "\"ready\":true", 10s, &node);
    ASSERT_NE(status.find("\"ready\":true"), std::string::npos) << status << launch.err();

    // The people, over the signed routes.
    json plan = {{"base", "http://127.0.0.1:" + std::to_string(http_port)},
                 {"endpoint", "https://relay.example.com"},
                 {"owner", owner.secret_hex},
                 {"device", device.secret_hex},
                 {"participant", participant.secret_hex}};
    auto flow = test::run_process(
        {"/usr/bin/env", "node", test::source_dir() + "/tests/js/service/owner_flow.mjs"},
        {.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "NODE_PATH=" + test::source_dir() + "/tests/js/node_modules"},
         .stdin_text = write_json(plan),
         .timeout = 30s,
         .cwd = test::source_dir() + "/tests/js"});
    ASSERT_EQ(flow.status, 0) << flow.err;
    auto steps = parse_json(flow.out);
    ASSERT_TRUE(steps) << flow.out;
    const json& credentials = (*steps)["credentials"];
    EXPECT_EQ((*steps)["claim"]["endpoint"], "https://relay.example.com");
    EXPECT_EQ(credentials["urls"][0], "turn:relay.example.com:" + std::to_string(turn_port) + "?transport=udp");
    const std::string username = credentials["username"];
    const std::string password = credentials["credential"];
    EXPECT_TRUE(std::filesystem::exists(launch.state_file()));

    // Media through the relay child with those credentials, both ways, over UDP and TCP.
    RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(turn_port)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(turn_port)),
                        {},
                        {},
                        {},
                        0};
    for (auto transport : {TurnTestClient::Transport::Udp, TurnTestClient::Transport::Tcp}) {
        TurnTestClient client(server, transport);
        client.set_credentials(username, password);
        UdpPeer echo("127.0.0.1");
        auto allocation = client.allocate();
        ASSERT_TRUE(allocation);
        ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
        auto relayed = allocation->address(0x0016);  // XOR-RELAYED-ADDRESS
        ASSERT_TRUE(relayed);
        auto bound = client.channel_bind(0x4001, echo.address());
        ASSERT_TRUE(bound);
        ASSERT_EQ(bound->error_code(), 0);
        const Bytes media(160, 0x5a);
        client.send_channel_data(0x4001, media, transport == TurnTestClient::Transport::Tcp);
        auto arrived = echo.receive();
        ASSERT_TRUE(arrived);
        EXPECT_EQ(arrived->second, media);
        echo.send_to(arrived->first, arrived->second);  // the echo
        auto back = client.receive();
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), 4 + media.size());
        EXPECT_EQ((*back)[0], 0x40);
        EXPECT_EQ((*back)[1], 0x01);
        EXPECT_EQ(Bytes(back->begin() + 4, back->end()), media);
    }

    // A wrong password is refused by the child: it checks the node's credentials, not any.
    TurnTestClient stranger(server, TurnTestClient::Transport::Udp);
    stranger.set_credentials(username, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    auto refused = stranger.allocate();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code(), 401);

    // Stop: status 0, nothing on stderr, and the child gone with it.
    std::string children;
    for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(node.pid()) + "/task"))
        children += test::read_text_file(task.path().string() + "/children");
    ASSERT_FALSE(children.empty());
    const pid_t relay_pid = static_cast<pid_t>(std::stol(children));
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(10s), 0);
    EXPECT_EQ(launch.err(), "");
    EXPECT_EQ(launch.out(), "");
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(relay_pid) + "/stat"));
}

}  // namespace
}  // namespace vemo
