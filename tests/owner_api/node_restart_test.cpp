// The standard service as a process, restarted: a signed owner request caught on its way in and
// sent again after the restart (its event well inside the time window) is refused as already
// used, while the owner's new requests are served.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/clock.hpp"
#include "support/http_client.hpp"
#include "support/node_launch.hpp"
#include "test_signer.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using namespace test;

const TestSigner& restart_owner() {
    static TestSigner s(7);
    return s;
}

// A new pairing link, signed by the owner for the launched node's public URL.
std::string pairing_request(std::uint64_t created_at, std::string_view nonce) {
    AuthDraft d = AuthDraft::request("https://relay.example.com/v1/pairings", "{}", created_at, nonce);
    return http_request("POST", "/v1/pairings",
                        {"content-type: application/json", "authorization: " + auth_header(restart_owner(), d)}, "{}");
}

std::optional<RawReply> send_once(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    if (!client.send(request)) return std::nullopt;
    return client.read_reply();
}

TEST(NodeRestart, SignedRequestFromBeforeTheRestartIsRefusedAsUsed) {
    NodeLaunch launch({.owner_keys = restart_owner().pubkey()});
    std::string captured;
    {
        Child node = launch.start();
        auto status = wait_for_status(launch.http_port(), "\"ready\":true", 10s, &node);
        ASSERT_NE(status.find("\"ready\":true"), std::string::npos) << status << launch.err();
        captured = pairing_request(now_unix(), std::string(43, 'c'));
        auto first = send_once(launch.http_port(), captured);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200) << first->body;
        auto again = send_once(launch.http_port(), captured);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 401);
        node.signal(SIGTERM);
        ASSERT_EQ(node.wait(10s), 0);
    }
    // Event times are whole seconds: the new start falls in a later second than the capture.
    std::this_thread::sleep_for(1100ms);

    Child node = launch.start();
    auto status = wait_for_status(launch.http_port(), "\"ready\":true", 10s, &node);
    ASSERT_NE(status.find("\"ready\":true"), std::string::npos) << status << launch.err();
    auto replayed = send_once(launch.http_port(), captured);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->status, 401);
    EXPECT_EQ(replayed->body, R"({"error":"Approval expired. Try again."})");

    // The owner's new request is served.
    auto fresh = send_once(launch.http_port(), pairing_request(now_unix(), std::string(43, 'f')));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200) << fresh->body;

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(10s), 0);
    EXPECT_EQ(launch.err(), "");
}

}  // namespace
}  // namespace vemo
