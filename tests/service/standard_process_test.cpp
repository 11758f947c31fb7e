// The standard service as a process: refusals end it before anything is bound, started or
// written; a running node follows its relay child and stops cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

struct NodeEnv {
    test::TempDir dir;
    std::uint16_t http_port = test::free_port(SOCK_STREAM);
    // The default relay ports (49160-49191) must not hold the TURN port, or the node refuses it.
    std::uint16_t turn_port = test::free_port_outside(SOCK_DGRAM, true, 49160, 49191);
    std::vector<std::string> env() const {
        return {
            "VEMO_TURN_SECRET=0123456789abcdef0123456789abcdef",
            "VEMO_PUBLIC_URL=https://relay.example.com",
            "VEMO_OWNER_KEYS=" + std::string(64, 'a'),
            "VEMO_STATE_FILE=" + dir.file("state/pairings.json"),
            "VEMO_HTTP_PORT=" + std::to_string(http_port),
            "VEMO_TURN_PORT=" + std::to_string(turn_port),
            "VEMO_RELAY_IP=127.0.0.1",
            "VEMO_LOCAL_TEST=true",
            "VEMO_RELAY_BINARY=" + test::program_path("fake_relay"),
            "FAKE_RELAY_ARGS=" + dir.file("relay-args"),
            "FAKE_RELAY_FDS=" + dir.file("relay-fds"),
        };
    }
};

std::vector<std::string> replace(std::vector<std::string> env, const std::vector<std::string>& changes) {
    for (const auto& c : changes) {
        std::string name = c.substr(0, c.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(c);
    }
    return env;
}

const std::string generic = "Vemo setup is not ready. Check the service configuration.\n";

TEST(StandardProcess, RefusalsStopBeforeAnythingStarts) {
    NodeEnv n;
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"VEMO_ROOM_SEAL=Auto"}, "Vemo setup is not ready: VEMO_ROOM_SEAL must be auto, required or off.\n"},
        {{"VEMO_MAX_ALLOCATIONS=33"},
         "Vemo setup is not ready: VEMO_MAX_ALLOCATIONS must be a decimal integer from 1 to 32.\n"},
        {{"VEMO_RELAY_PORTS=49160"},
         "Vemo setup is not ready: VEMO_RELAY_PORTS must be FIRST:LAST from 1 to 65535, in order and outside the "
         "TURN/TLS listener ports.\n"},
        {{"VEMO_PUBLIC_REGION=gb"}, "Vemo setup is not ready: VEMO_PUBLIC_REGION must be two uppercase letters, such as GB.\n"},
        {{"VEMO_PEER_INTERFACE=wg0", "VEMO_PUBLIC=true"},
         "Vemo setup is not ready: VEMO_PUBLIC=true needs the standard profile. The private-node profile relays only "
         "over peer links, so it cannot offer public relaying.\n"},
        {{"VEMO_TURN_SECRET=short"}, generic},
        {{"VEMO_OWNER_KEYS=" + std::string(64, 'A')}, generic},
        {{"VEMO_HTTP_BIND=0.0.0.0"}, generic},
        {{"VEMO_ALLOWED_ORIGINS=https://a.example.com,"}, generic},
    };
    for (const auto& [changes, err] : rows) {
        auto r = test::run_process({test::program_path("vemo-node")}, {.env = replace(n.env(), changes), .timeout = 10s});
        EXPECT_EQ(r.err, err) << changes.front();
        EXPECT_EQ(r.status, 1) << changes.front();
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(n.dir.file("state"))) << changes.front();
        EXPECT_FALSE(std::filesystem::exists(n.dir.file("relay-args"))) << "relay started: " << changes.front();
    }
}

TEST(StandardProcess, UnreadableStateFileStops) {
    NodeEnv n;
    std::filesystem::create_directory(n.dir.file("state"));
    test::write_text_file(n.dir.file("state/pairings.json"), "{}", 0640);
    auto r = test::run_process({test::program_path("vemo-node")}, {.env = n.env(), .timeout = 10s});
    EXPECT_EQ(r.err, generic);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::read_text_file(n.dir.file("state/pairings.json")), "{}");  // never touched
}

// Polls /v1/status until it says what we wait for (bounded).
std::string wait_for_status(std::uint16_t port, const std::string& needle, std::chrono::milliseconds limit) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = test::fetch(port, "GET", "/v1/status");
        if (r) {
            last = r->body;
            if (last.find(needle) != std::string::npos) return last;
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

TEST(StandardProcess, FollowsTheRelayChildAndStopsOnSigterm) {
    NodeEnv n;
    test::Child node({test::program_path("vemo-node")}, n.env(), n.dir.file("out"), n.dir.file("err"));
    auto status = wait_for_status(n.http_port, "\"ready\":true", 10s);
    ASSERT_NE(status.find("\"ready\":true"), std::string::npos) << status;
    auto args = test::read_text_file(n.dir.file("relay-args"));
    EXPECT_NE(args.find("--allow-loopback-peers"), std::string::npos);
    // The relay gets standard input, output and error only: none of the node's sockets.
    EXPECT_EQ(test::read_text_file(n.dir.file("relay-fds")), "");

    node.signal(SIGTERM);
    auto code = node.wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(test::read_text_file(n.dir.file("err")), "");
    EXPECT_EQ(test::read_text_file(n.dir.file("out")), "");
}

// In a container the node is often the first process of its PID namespace: its children then
// see 1 as their parent's pid, which must not pass for "the parent is gone".
TEST(StandardProcess, RunsItsRelayAsTheFirstProcessOfItsNamespace) {
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork",
                                              "--kill-child"};
    auto probe = unshare;
    probe.push_back("/bin/true");
    if (access(unshare[0].c_str(), X_OK) != 0 || test::run_process(probe, {.timeout = 10s}).status != 0)
        GTEST_SKIP() << "no unprivileged PID namespaces here";
    NodeEnv n;
    auto argv = unshare;
    argv.push_back(test::program_path("vemo-node"));
    test::Child node(argv, n.env(), n.dir.file("out"), n.dir.file("err"));
    auto status = wait_for_status(n.http_port, "\"ready\":true", 10s);
    EXPECT_NE(status.find("\"ready\":true"), std::string::npos) << status;
    EXPECT_TRUE(std::filesystem::exists(n.dir.file("relay-args")));
}

pid_t child_of(pid_t parent) {
    std::string children = test::read_text_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                                "/children");
    if (children.empty()) {
        // The relay may have been started from another thread of the node.
        for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
            children = test::read_text_file(t.path().string() + "/children");
            if (!children.empty()) break;
        }
    }
    return children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
}

bool process_alive(pid_t pid) {
    std::string stat = test::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Kills the relay of a node that became ready; the node must say it stopped, and end cleanly
// on SIGTERM.
void expect_relay_exit_noticed(const NodeEnv& n, test::Child& node) {
    ASSERT_NE(wait_for_status(n.http_port, "\"ready\":true", 10s).find("\"ready\":true"), std::string::npos);
    pid_t relay = child_of(node.pid());
    ASSERT_GT(relay, 0);
    kill(relay, SIGKILL);
    // The node looks at its relay every 5 seconds.
    auto status = wait_for_status(n.http_port, "Vemo stopped. Restart the service.", 15s);
    EXPECT_NE(status.find("\"message\":\"Vemo stopped. Restart the service.\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"ready\":false"), std::string::npos) << status;
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(10s), 0);
}

TEST(StandardProcess, RelayExitIsNoticedWithinATickAndSigkillLeavesNoRelay) {
    NodeEnv n;
    test::Child node({test::program_path("vemo-node")}, n.env(), n.dir.file("out"), n.dir.file("err"));
    expect_relay_exit_noticed(n, node);

    // A node killed outright takes its relay with it.
    NodeEnv m;
    test::Child second({test::program_path("vemo-node")}, m.env(), m.dir.file("out"), m.dir.file("err"));
    ASSERT_NE(wait_for_status(m.http_port, "\"ready\":true", 10s).find("\"ready\":true"), std::string::npos);
    pid_t second_relay = child_of(second.pid());
    ASSERT_GT(second_relay, 0);
    second.signal(SIGKILL);
    second.wait(5s);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !process_alive(second_relay);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

// Started with SIGCHLD ignored (an ignore survives exec), the node still sees its relay exit.
TEST(StandardProcess, RelayExitIsNoticedWhenStartedWithSigchldIgnored) {
    NodeEnv n;
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    test::Child node({test::program_path("vemo-node")}, n.env(), n.dir.file("out"), n.dir.file("err"));
    sigaction(SIGCHLD, &previous, nullptr);
    expect_relay_exit_noticed(n, node);
}

TEST(StandardProcess, StopDuringTheRelayProbeEndsCleanly) {
    NodeEnv n;
    auto env = n.env();
    env.push_back("FAKE_RELAY_MODE=silent");
    test::Child node({test::program_path("vemo-node")}, env, n.dir.file("out"), n.dir.file("err"));
    // Wait until the relay has been started, then stop while the probe is still waiting.
    for (int i = 0; i < 200 && !std::filesystem::exists(n.dir.file("relay-args")); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    pid_t relay = child_of(node.pid());
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(5s), 0);
    EXPECT_EQ(test::read_text_file(n.dir.file("err")), "");
    if (relay > 0) {
        EXPECT_FALSE(process_alive(relay));
    }
}

}  // namespace
}  // namespace vemo
