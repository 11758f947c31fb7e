// "/v1/pairings" on a running private node: the relay set is chosen and checked, handed to the
// control channel, waited for without holding a worker, and stored as the node URI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64.hpp"
#include "http_fixture.hpp"
#include "link/relay_set.hpp"
#include "node_double.hpp"
#include "support/manual_clock.hpp"
#include "support/paths.hpp"

namespace vemo {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Pads the decimal number with 'n' to 43 characters, for example nonce(7) is 42 'n' followed by
// "7". pair() passes ++count, so every request in a fixture is a new event.
std::string nonce(int n) {
    std::string s = std::to_string(n);
    return std::string(43 - s.size(), 'n') + s;
}

class PairingStep : public ::testing::Test {
protected:
    // The limit of 300 ms in 50 ms polls keeps unreachable-relay cases short. The slot guard is
    // local, so the node handle is installed and the slot released before any test runs.
    PairingStep() : server(make_store({.state_path = dir.file("pairings.json")}), relaxed_limits(), fixed_clock()) {
        server.service().pairing.limit = 300ms;
        server.service().pairing.poll = 50ms;
        auto slot = server.state().node_slot.write();
        **slot = node.handle;
    }

    std::optional<RawReply> pair(std::string_view body, const TestSigner& signer = owner_signer()) {
        return exchange(server.port(), signed_post("/v1/pairings", body, signer, {}, fixed_now, nonce(++count)));
    }

    std::optional<std::string> transport_endpoint() {
        auto store = server.state().store.lock();
        return (*store)->config.transport_endpoint;
    }

    // Builds, through the same check the service uses, the set expected for the node's own key, so
    // comparisons see relays in their checked form.
    link::RelaySet set_of(std::vector<std::string> relays) {
        auto set = link::check_relay_set(node.handle->identity->public_key_hex(), relays, false);
        EXPECT_TRUE(set);
        return *set;
    }

    // Members are built in declaration order, so dir and node exist before the constructor's
    // initializer uses dir for the server's state path.
    TempDir dir;
    NodeDouble node;
    TestServer server;
    int count = 0;
};

TEST_F(PairingStep, RefusalsBeforeTheControlChannelIsTouched) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string body;
        bool by_device;
        int status;
        std::string sentence;
    };
    // The setups run in order and change shared state. The ready flag is cleared, then restored
    // while the relay is stopped, then the stop is cleared while the mesh is marked ended, so each
    // 503 row has exactly one cause.
    const std::vector<Case> cases = {
        {"caller not an owner", [] {}, "{}", true, 403, "Choose one of this relay\u2019s owner identities."},
        {"relays not an array", [] {}, R"({"relays":"wss://relay.example.com"})", false, 400,
         "Invalid relay settings."},
        {"relays null", [] {}, R"({"relays":null})", false, 400, "Invalid relay settings."},
        {"relay not text", [] {}, R"({"relays":[1]})", false, 400, "Invalid relay settings."},
        {"five relays", [] {},
         R"({"relays":["wss://a.example.com","wss://b.example.com","wss://c.example.com","wss://d.example.com","wss://e.example.com"]})",
         false, 400, "Your node needs a selected Nostr relay before pairing."},
        {"duplicate relay", [] {}, R"({"relays":["wss://a.example.com","wss://A.example.com:443/"]})", false, 400,
         "Your node needs a selected Nostr relay before pairing."},
        {"plain ws relay", [] {}, R"({"relays":["ws://relay.example.com"]})", false, 400,
         "Your node needs a selected Nostr relay before pairing."},
        {"empty list", [] {}, R"({"relays":[]})", false, 400, "Your node needs a selected Nostr relay before pairing."},
        {"node not ready",
         [&] {
             auto store = server.state().store.lock();
             (*store)->config.ready = false;
         },
         "{}", false, 503, "Your node is connecting."},
        {"relay stopped",
         [&] {
             {
                 auto store = server.state().store.lock();
                 (*store)->config.ready = true;
             }
             node.handle->relay_stop->store(true);
         },
         "{}", false, 503, "Your node is connecting."},
        {"mesh ended",
         [&] {
             node.handle->relay_stop->store(false);
             node.mesh_done->store(true);
         },
         "{}", false, 503, "Your node is connecting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        auto reply = pair(c.body, c.by_device ? device_signer() : owner_signer());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, error_body(c.sentence));
        expect_header_order(*reply);
    }
    // None of the refusals reached the control channel or stored an endpoint.
    EXPECT_TRUE(node.relay_sets().empty());
    EXPECT_FALSE(transport_endpoint());
}

TEST_F(PairingStep, ControlChannelNotYetStarted) {
    NodeDouble without(0x52, false);
    {
        auto slot = server.state().node_slot.write();
        **slot = without.handle;
    }
    auto reply = pair("{}");
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, error_body("Your node is connecting."));
}

TEST_F(PairingStep, UnreachableRelaysAnswerAfterTheWaitAndKeepTheNewSet) {
    // The mixed-case host is handed on in checked, lower-case form. The set stays with the control
    // channel even though no relay went live within the 300 ms limit, and no endpoint is stored.
    auto reply = pair(R"({"relays":["wss://Relay.Example.com"]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, error_body("Vemo could not reach your selected relays. Try again shortly."));
    ASSERT_EQ(node.relay_sets().size(), 1u);
    EXPECT_EQ(node.relay_sets()[0], set_of({"wss://relay.example.com"}));
    EXPECT_FALSE(transport_endpoint());
}

// The wait's limit is read on the service's clock, and its polls sleep through the service's
// sleep: on a clock that the polls move by hand, the 15-second limit passes in 300 polls of
// 50 ms without the test waiting for it.
TEST_F(PairingStep, TheWaitEndsAtItsLimitOnTheServicesClock) {
    ManualClock clock;
    clock.set_wall(WallTime(std::chrono::seconds(fixed_now)));
    std::atomic<int> polls{0};
    // The default wait is 50 ms polls up to 15 s, so 15 s / 50 ms gives the 300 polls expected
    // below.
    server.service().pairing = PairingWait{};  // 50 ms polls for at most 15 s
    server.service().clock = &clock;
    // Each poll advances the manual clock by the requested duration instead of sleeping, so the
    // wait's end is reached in no real time.
    server.service().sleep = [&clock, &polls](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        ++polls;
        clock.advance(d);
        co_return;
    };
    const MonoTime start = clock.monotonic();
    auto reply = pair(R"({"relays":["wss://relay.example.com"]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, error_body("Vemo could not reach your selected relays. Try again shortly."));
    EXPECT_EQ(polls.load(), 300);
    EXPECT_EQ(clock.monotonic() - start, 15s);
    EXPECT_EQ(node.relay_sets().size(), 1u);
    // The clock goes before the server: nothing may read it afterwards.
    server.service().clock = fixed_clock();
    server.service().sleep = steady_sleep();
}

TEST_F(PairingStep, WaitsForALiveRelayThenStoresTheNodeUri) {
    // A 20 s limit leaves the wait open until the test sets a live relay.
    server.service().pairing.limit = 20000ms;
    RawClient pairing(server.port());
    ASSERT_TRUE(pairing.send(signed_post("/v1/pairings", R"({"relays":["wss://relay.example.com"]})", owner_signer(),
                                         {}, fixed_now, nonce(900))));
    // The wait holds no worker: other requests are served meanwhile.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(server.port(), http_request("GET", "/v1/status"))->status, 200);
    // 150 ms with no reply shows the request is still waiting, with live still at 0.
    EXPECT_FALSE(pairing.read_reply(150ms));
    node.live->store(1);
    auto reply = pairing.read_reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;

    auto uri = link::node_uri(set_of({"wss://relay.example.com"}));
    ASSERT_TRUE(uri);
    EXPECT_EQ(transport_endpoint(), *uri);
    EXPECT_NE(read_text_file(dir.file("pairings.json")).find("\"transport_endpoint\""), std::string::npos);
    // The offer carries the node URI as its endpoint.
    std::string url = (*parse_json(reply->body))["url"];
    auto payload = base64_decode(url.substr(url.find("#vemo=") + 6), Base64::UrlSafe);
    EXPECT_EQ((*parse_json(as_text(*payload)))["endpoint"], *uri);

    // Later pairings reuse the stored URI and ignore the relays they name.
    auto second = pair(R"({"relays":["wss://other.example.com"]})");
    EXPECT_EQ(second->status, 200);
    ASSERT_EQ(node.relay_sets().size(), 2u);
    EXPECT_EQ(node.relay_sets()[1], set_of({"wss://relay.example.com"}));
}

// Connections the server is working for keep their permits: with 64 requests waiting for the
// control relays, the 65th connection is closed without a reply; once they are answered, the
// next connection is served.
TEST_F(PairingStep, SixtyFifthConnectionIsClosedWhileAllAreAtWork) {
    // The long limit keeps all 64 requests waiting until live is set.
    server.service().pairing.limit = 20000ms;
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(
            waiting.back()->send(signed_post("/v1/pairings", "{}", owner_signer(), {}, fixed_now, nonce(500 + i))));
    }
    // Polls for up to about ten seconds, until every waiting request has handed its set to the
    // control channel, which shows all 64 are being worked on.
    for (int i = 0; i < 1000 && node.relay_sets().size() < 64; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(node.relay_sets().size(), 64u);

    RawClient extra(server.port());
    EXPECT_TRUE(extra.closed_without_reply());

    node.live->store(1);
    for (auto& c : waiting) {
        auto reply = c->read_reply();
        ASSERT_TRUE(reply);
        // Any status counts here: the point is only that each held connection is answered.
        EXPECT_NE(reply->status, 0);
    }
    auto reply = exchange(server.port(), http_request("GET", "/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(PairingStep, DefaultRelaysWhenTheBodyNamesNone) {
    // A live relay lets the wait end at once.
    node.live->store(1);
    auto reply = pair("{}");
    ASSERT_EQ(reply->status, 200) << reply->body;
    ASSERT_EQ(node.relay_sets().size(), 1u);
    // An empty body falls back to the node's own control relays.
    EXPECT_EQ(node.relay_sets()[0], set_of(node.handle->control_relays));
}

TEST_F(PairingStep, StoredEndpointOfAnotherKeyOrUnreadable) {
    node.live->store(1);
    NodeDouble other(0x53);
    // A valid endpoint, but for the other node's key, so it names an identity this node does not
    // have.
    auto foreign = link::node_uri(
        *link::check_relay_set(other.handle->identity->public_key_hex(), {"wss://relay.example.com"}, false));
    {
        auto store = server.state().store.lock();
        (*store)->config.transport_endpoint = *foreign;
    }
    auto changed = pair("{}");
    EXPECT_EQ(changed->status, 503);
    EXPECT_EQ(changed->body, error_body("The pairing identity has changed. Check your node settings."));
    {
        auto store = server.state().store.lock();
        (*store)->config.transport_endpoint = "vemo://not-a-key";
    }
    auto unreadable = pair("{}");
    EXPECT_EQ(unreadable->status, 503);
    EXPECT_EQ(unreadable->body, error_body("Relay settings are unavailable."));
    // Both stored-endpoint refusals answer before any set is handed to the control channel.
    EXPECT_TRUE(node.relay_sets().empty());
}

}  // namespace
}  // namespace vemo
