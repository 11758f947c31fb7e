// The standard service as a process with public relaying: its offer on loopback relays while
// its relay child runs, withdrawn when the child dies and again at stop, and the one withdrawal
// when public relaying is off. The node needs TURN port 3478 (the offer allows only the
// standard ports), so the outer test runs the inner ones in a network namespace of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/clock.hpp"
#include "control/relay_harness.hpp"
#include "link/identity.hpp"
#include "offer/offer_events.hpp"
#include "support/node_launch.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::status_of;
using test::taken_offers;

constexpr const char* inside_flag = "VEMO_OFFER_INSIDE_NAMESPACE";

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(OfferService, InAPrivateNetworkNamespace) {
    if (std::getenv(inside_flag)) GTEST_SKIP() << "already inside";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relays need it";
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(),
                {"--net", "/bin/sh", "-c",
                 "ip link set lo up || exit 77; exec \"$1\" --gtest_filter='OfferServiceInside.*'", "sh", self_path()});
    test::ProcessOptions options;
    options.env = test::current_environment();
    options.env.push_back(std::string(inside_flag) + "=1");
    options.timeout = 300s;  // three runs of the node, each waiting generously on a busy machine
    auto r = test::run_process(argv, options);
    if (r.status == 77 || r.err.find("unshare failed") != std::string::npos ||
        r.err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "a private network namespace is not permitted here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
}

pid_t child_of(pid_t parent) {
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::string children = test::read_text_file(t.path().string() + "/children");
        if (!children.empty()) return static_cast<pid_t>(std::stol(children));
    }
    return 0;
}

class OfferServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(inside_flag)) GTEST_SKIP() << "runs inside the namespace of OfferService only";
    }
    // The launch settings with public relays; the TURN port is 3478, free in this namespace.
    std::vector<std::string> changes(const std::vector<std::string>& relays, bool public_on) const {
        json list = relays;
        std::vector<std::string> c = {
            "VEMO_TURN_PORT=3478",
            "VEMO_PUBLIC_RELAYS=" + list.dump(),
            "VEMO_PUBLIC_REGION=GB",
            "VEMO_PUBLIC_NOTE=Calls welcome",
            "VEMO_PUBLIC_PRIVACY_URL=https://example.com/privacy",
        };
        if (public_on) c.push_back("VEMO_PUBLIC=true");
        return c;
    }
    test::NodeLaunch launch;
    const test::TempDir& dir = launch.dir();
};

TEST_F(OfferServiceInside, OpenWhileTheRelayRunsWithdrawnWhenItDiesAndAtStop) {
    test::JsRelay plain(dir, "plain", {});
    test::JsRelay auth(dir, "auth", {"--auth=events"});
    test::JsRelay silent(dir, "silent", {"--silent"});
    test::JsRelay three(dir, "three", {"--auth=events", "--challenges=3"});
    ASSERT_TRUE(plain.started() && auth.started() && silent.started() && three.started());
    test::Child node = launch.start(changes({plain.url(), auth.url(), silent.url(), three.url()}, true));

    // Generous bounds: the offer waits for the relay child, which can take seconds to start on a
    // busy machine under the sanitizers.
    ASSERT_TRUE(
        test::wait_until([&] { return taken_offers(plain).size() == 1 && taken_offers(auth).size() == 1; }, 30s))
        << plain.log_text() << launch.err();
    const json open = taken_offers(plain)[0];
    const std::uint64_t opened = open["created_at"];
    const std::string secret = test::NodeLaunch::Options{}.turn_secret;
    EXPECT_EQ(open["pubkey"], link::derive_identity(as_bytes(std::string_view(secret))).value().public_key_hex());
    std::string urls = R"("turn:relay.example.com:3478?transport=udp","turn:relay.example.com:3478?transport=tcp")";
    if (std::filesystem::exists("/data/tls/fullchain.pem") && std::filesystem::exists("/data/tls/privkey.pem"))
        urls += R"(,"turns:relay.example.com:5349?transport=tcp")";
    EXPECT_EQ(open["content"], R"({"credentials":"https://relay.example.com/v1/public/credentials","urls":[)" + urls +
                                   R"(],"note":"Calls welcome"})");
    EXPECT_EQ(open["tags"], json::parse(R"([["d","vemo-turn"],["v","1"],["status","open"],["auth","public"],)"
                                        R"(["expiration",")" +
                                        std::to_string(opened + 7200) +
                                        R"("],["g","GB"],["privacy","https://example.com/privacy"]])"));
    EXPECT_EQ(taken_offers(auth)[0]["id"], open["id"]);  // taken there after authentication
    EXPECT_EQ(auth.count("event-refused"), 1u);

    // The relay child dies: the node can no longer serve and withdraws its offer.
    pid_t relay = child_of(node.pid());
    ASSERT_GT(relay, 0);
    kill(relay, SIGKILL);
    ASSERT_TRUE(
        test::wait_until([&] { return taken_offers(plain).size() == 2 && taken_offers(auth).size() == 2; }, 30s))
        << plain.log_text();
    const json withdrawn = taken_offers(plain)[1];
    EXPECT_EQ(status_of(withdrawn), "withdrawn");
    EXPECT_EQ(withdrawn["content"], "{}");
    EXPECT_GT(withdrawn["created_at"].get<std::uint64_t>(), opened);
    EXPECT_EQ(withdrawn["tags"].size(), 5u);

    // The stop withdraws once more, within 5 s although one relay never answers.
    std::this_thread::sleep_for(6s);  // past the first withdrawal's own 5 s bound
    const auto stop = Clock::now();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(8s), 0);
    EXPECT_LT(Clock::now() - stop, 6500ms * test::sanitizer_slowdown);
    ASSERT_EQ(taken_offers(plain).size(), 3u);
    EXPECT_EQ(status_of(taken_offers(plain)[2]), "withdrawn");
    EXPECT_GT(taken_offers(plain)[2]["created_at"].get<std::uint64_t>(), withdrawn["created_at"].get<std::uint64_t>());
    EXPECT_EQ(taken_offers(auth).size(), 3u);
    EXPECT_TRUE(taken_offers(three).empty());  // a third challenge fails the publication there
    EXPECT_EQ(launch.err(), "");
}

TEST_F(OfferServiceInside, AStopWithTheRelayRunningWithdrawsTheOffer) {
    test::JsRelay plain(dir, "plain", {});
    ASSERT_TRUE(plain.started());
    test::Child node = launch.start(changes({plain.url()}, true));
    ASSERT_TRUE(test::wait_until([&] { return taken_offers(plain).size() == 1; }, 30s)) << plain.log_text();
    EXPECT_EQ(status_of(taken_offers(plain)[0]), "open");
    const auto stop = Clock::now();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(8s), 0);
    EXPECT_LT(Clock::now() - stop, 4s * test::sanitizer_slowdown);
    ASSERT_EQ(taken_offers(plain).size(), 2u);
    EXPECT_EQ(status_of(taken_offers(plain)[1]), "withdrawn");
}

TEST_F(OfferServiceInside, PublicRelayingOffWithdrawsOnceAboutASecondAfterStart) {
    test::JsRelay plain(dir, "plain", {});
    ASSERT_TRUE(plain.started());
    const auto started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint64_t started = now_unix();
    test::Child node = launch.start(changes({plain.url()}, false));
    ASSERT_TRUE(test::wait_until([&] { return taken_offers(plain).size() == 1; }, 30s)) << plain.log_text();
    const json withdrawn = taken_offers(plain)[0];
    EXPECT_EQ(status_of(withdrawn), "withdrawn");
    EXPECT_EQ(withdrawn["content"], "{}");
    const auto after = withdrawn["t"].get<std::int64_t>() - started_ms;
    EXPECT_GE(after, 1000);
    EXPECT_LT(after, 4000 * test::sanitizer_slowdown);
    EXPECT_GE(withdrawn["created_at"].get<std::uint64_t>(), started + 1);
    EXPECT_LE(withdrawn["created_at"].get<std::uint64_t>(), now_unix());
    std::this_thread::sleep_for(1500ms);
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(8s), 0);
    EXPECT_EQ(taken_offers(plain).size(), 1u);  // nothing at stop, nothing else at all
}

}  // namespace
}  // namespace vemo
