// A real WebRTC client: headless Chromium, driven by playwright-core, opens two peer
// connections in one page with relay candidates only and a TURN REST credential, and sends
// data-channel messages through our relay over UDP and over TCP. Once through the vemo-turn
// program (the candidates show that every byte went through its relay ports), once through a
// server on a thread of this test, whose counters must have moved.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/json.hpp"
#include "relay/relay_threads.hpp"
#include "relay/turn_program.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/turn_test_client.hpp"
#include "serve_arguments.hpp"

namespace vemo::relay::test {
namespace {

using namespace std::chrono_literals;

const std::string secret = "0123456789abcdef0123456789abcdef-webrtc";
constexpr int messages = 20;

struct BrowserRun {
    json results;  // one object per transport
    std::string output;
};

class ChromiumClient : public ::testing::Test {
protected:
    void SetUp() override {
        node = vemo::test::find_node();
        if (!node) GTEST_SKIP() << "node is not installed";
        if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        if (::access((vemo::test::source_dir() + "/tests/js/node_modules/playwright-core").c_str(), R_OK) != 0)
            GTEST_SKIP() << "playwright-core is not installed in tests/js (run scripts/setup)";
        relay_first = vemo::test::free_port(SOCK_DGRAM);
        relay_last = static_cast<std::uint16_t>(std::min<int>(relay_first + 15, 65535));
        listen_port = vemo::test::free_port(SOCK_DGRAM, true);
    }

    std::vector<std::string> serve_args(bool allow_loopback = true) const {
        auto args = serve_arguments("127.0.0.1:" + std::to_string(listen_port),
                                    std::to_string(relay_first) + ":" + std::to_string(relay_last));
        if (allow_loopback) args.push_back("--allow-loopback-peers");
        return args;
    }

    BrowserRun run_browser() {
        auto credential = rest_credential_from_now(secret, 5min, "browser");
        json config = {{"host", "127.0.0.1"},
                       {"port", listen_port},
                       {"username", credential.username},
                       {"credential", credential.password},
                       {"transports", {"udp", "tcp"}},
                       {"messages", messages}};
        vemo::test::ProcessOptions options;
        options.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TMPDIR=" + home.path()};
        options.cwd = vemo::test::source_dir() + "/tests/js";
        options.timeout = 90s;
        auto r = vemo::test::run_process({*node, "relay/webrtc.mjs", config.dump()}, options);
        BrowserRun run;
        run.output = r.out + r.err;
        EXPECT_EQ(r.status, 0) << run.output;
        auto line = r.out.substr(0, r.out.find('\n'));
        auto parsed = parse_json(line);
        if (!parsed) {
            ADD_FAILURE() << "no JSON from the browser script: " << run.output;
            return run;
        }
        if (const json* results = find_field(*parsed, "results")) run.results = *results;
        return run;
    }

    // Both transports got every message back, in order, over relay candidates on our ports.
    void expect_relayed(const BrowserRun& run) {
        ASSERT_TRUE(run.results.is_array()) << run.output;
        ASSERT_EQ(run.results.size(), 2u) << run.output;
        for (const auto& r : run.results) {
            std::string transport = r.at("transport");
            SCOPED_TRACE(transport);
            EXPECT_EQ(r.at("echoed"), messages);
            EXPECT_EQ(r.at("echoedInOrder"), true);
            const json& local = r.at("local");
            const json& remote = r.at("remote");
            EXPECT_EQ(local.at("type"), "relay");
            EXPECT_EQ(local.at("relayProtocol"), transport);
            EXPECT_EQ(remote.at("type"), "relay");
            for (const json* c : {&local, &remote}) {
                EXPECT_EQ(c->at("address"), "127.0.0.1");
                int port = c->at("port");
                EXPECT_GE(port, relay_first);
                EXPECT_LE(port, relay_last);
            }
            EXPECT_GT(r.at("bytesSent").get<std::uint64_t>(), std::uint64_t{messages} * 100);
            EXPECT_GT(r.at("bytesReceived").get<std::uint64_t>(), std::uint64_t{messages} * 100);
        }
    }

    std::optional<std::string> node;
    vemo::test::TempDir home;
    std::uint16_t listen_port = 0, relay_first = 0, relay_last = 0;
};

TEST_F(ChromiumClient, ExchangesDataChannelMessagesThroughTheRelayProgram) {
    auto argv = serve_args();
    argv.insert(argv.begin(), vemo::test::program_path("vemo-turn"));
    vemo::test::Child turn(argv, {"PATH=/usr/bin:/bin", "VEMO_TURN_SECRET=" + secret});
    BrowserRun run = run_browser();
    expect_relayed(run);
    turn.signal(SIGTERM);
    EXPECT_EQ(turn.wait(10s), 0);
}

TEST_F(ChromiumClient, MovesTheCountersOfAServerBuiltFromTheSameCommandLine) {
    auto options = parse_turn_arguments(serve_args());
    ASSERT_TRUE(options) << options.error();
    auto created = TurnServer::create(turn_config_from_options(*options, secret));
    ASSERT_TRUE(created) << created.error().text();
    auto stop = std::make_shared<RelayStopFlag>(false);
    auto stats = std::make_shared<RelayStats>();
    auto relay = spawn_relay_thread(SupervisedRelayWorker{std::move(*created), stop, stats});
    ASSERT_TRUE(relay) << relay.error().message();

    BrowserRun run = run_browser();
    // The thread publishes after every step; joining it makes its last publication visible.
    stop->store(true, std::memory_order_release);
    relay->join();
    expect_relayed(run);

    // Every message and its echo crossed the relay twice (client to relay, relay to peer), as
    // DTLS records a little larger than the text.
    std::uint64_t text_bytes = 0;
    for (int i = 0; i < messages; ++i) text_bytes += 2 * (100 + i + 16);
    EXPECT_GT(stats->bytes_relayed.load(), 2 * text_bytes) << "bytes relayed: " << stats->bytes_relayed.load();
    EXPECT_EQ(stats->last_allocation.load(), 0u) << "a loopback browser is not an outside client";
}

}  // namespace
}  // namespace vemo::relay::test
