// The standard service as a process: refusals end it before anything is bound, started or
// written; a running node follows its relay child and stops cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/http_client.hpp"
#include "support/node_launch.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using test::wait_for_status;

const std::string generic = "Vemo setup is not ready. Check the service configuration.\n";

TEST(StandardProcess, RefusalsStopBeforeAnythingStarts) {
    test::NodeLaunch n;
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"VEMO_ROOM_SEAL=Auto"}, "Vemo setup is not ready: VEMO_ROOM_SEAL must be auto, required or off.\n"},
        {{"VEMO_MAX_ALLOCATIONS=33"},
         "Vemo setup is not ready: VEMO_MAX_ALLOCATIONS must be a decimal integer from 1 to 32.\n"},
        {{"VEMO_RELAY_PORTS=49160"},
         "Vemo setup is not ready: VEMO_RELAY_PORTS must be FIRST:LAST from 1 to 65535, in order and outside the "
         "TURN/TLS listener ports.\n"},
        {{"VEMO_PUBLIC_REGION=gb"},
         "Vemo setup is not ready: VEMO_PUBLIC_REGION must be two uppercase letters, such as GB.\n"},
        {{"VEMO_PEER_INTERFACE=wg0", "VEMO_PUBLIC=true"},
         "Vemo setup is not ready: VEMO_PUBLIC=true needs the standard profile. The private-node profile relays only "
         "over peer links, so it cannot offer public relaying.\n"},
        {{"VEMO_TURN_SECRET=short"}, generic},
        {{"VEMO_OWNER_KEYS=" + std::string(64, 'A')}, generic},
        {{"VEMO_HTTP_BIND=0.0.0.0"}, generic},
        {{"VEMO_ALLOWED_ORIGINS=https://a.example.com,"}, generic},
    };
    for (const auto& [changes, err] : rows) {
        auto r = test::run_process(n.argv(), {.env = n.env(changes), .timeout = 10s});
        EXPECT_EQ(r.err, err) << changes.front();
        EXPECT_EQ(r.status, 1) << changes.front();
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(n.dir().file("state"))) << changes.front();
        EXPECT_FALSE(std::filesystem::exists(n.relay_args_file())) << "relay started: " << changes.front();
    }
}

TEST(StandardProcess, UnreadableStateFileStops) {
    test::NodeLaunch n;
    std::filesystem::create_directory(n.dir().file("state"));
    test::write_text_file(n.state_file(), "{}", 0640);
    auto r = test::run_process(n.argv(), {.env = n.env(), .timeout = 10s});
    EXPECT_EQ(r.err, generic);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::read_text_file(n.state_file()), "{}");  // never touched
}

TEST(StandardProcess, FollowsTheRelayChildAndStopsOnSigterm) {
    test::NodeLaunch n;
    test::Child node = n.start();
    auto status = wait_for_status(n.http_port(), "\"ready\":true", 10s);
    ASSERT_NE(status.find("\"ready\":true"), std::string::npos) << status;
    auto args = test::read_text_file(n.relay_args_file());
    EXPECT_NE(args.find("--allow-loopback-peers"), std::string::npos);
    // The relay gets standard input, output and error only: none of the node's sockets.
    EXPECT_EQ(test::read_text_file(n.relay_fds_file()), "");

    node.signal(SIGTERM);
    auto code = node.wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(n.err(), "");
    EXPECT_EQ(n.out(), "");
}

// In a container the node is often the first process of its PID namespace: its children then
// see 1 as their parent's pid, which must not pass for "the parent is gone".
TEST(StandardProcess, RunsItsRelayAsTheFirstProcessOfItsNamespace) {
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--user",      "--map-root-user", "--pid",
                                              "--fork",           "--kill-child"};
    auto probe = unshare;
    probe.push_back("/bin/true");
    if (access(unshare[0].c_str(), X_OK) != 0 || test::run_process(probe, {.timeout = 10s}).status != 0)
        GTEST_SKIP() << "no unprivileged PID namespaces here";
    test::NodeLaunch n;
    test::Child node = n.start({}, unshare);
    auto status = wait_for_status(n.http_port(), "\"ready\":true", 10s);
    EXPECT_NE(status.find("\"ready\":true"), std::string::npos) << status;
    EXPECT_TRUE(std::filesystem::exists(n.relay_args_file()));
}

pid_t child_of(pid_t parent) {
    std::string children =
        test::read_text_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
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
void expect_relay_exit_noticed(const test::NodeLaunch& n, test::Child& node) {
    ASSERT_NE(wait_for_status(n.http_port(), "\"ready\":true", 10s).find("\"ready\":true"), std::string::npos);
    pid_t relay = child_of(node.pid());
    ASSERT_GT(relay, 0);
    kill(relay, SIGKILL);
    // The node looks at its relay every 5 seconds.
    auto status = wait_for_status(n.http_port(), "Vemo stopped. Restart the service.", 15s);
    EXPECT_NE(status.find("\"message\":\"Vemo stopped. Restart the service.\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"ready\":false"), std::string::npos) << status;
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(10s), 0);
}

TEST(StandardProcess, RelayExitIsNoticedWithinATickAndSigkillLeavesNoRelay) {
    test::NodeLaunch n;
    test::Child node = n.start();
    expect_relay_exit_noticed(n, node);

    // A node killed outright takes its relay with it.
    test::NodeLaunch m;
    test::Child second = m.start();
    ASSERT_NE(wait_for_status(m.http_port(), "\"ready\":true", 10s).find("\"ready\":true"), std::string::npos);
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
    test::NodeLaunch n;
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    test::Child node = n.start();
    sigaction(SIGCHLD, &previous, nullptr);
    expect_relay_exit_noticed(n, node);
}

TEST(StandardProcess, StopDuringTheRelayProbeEndsCleanly) {
    test::NodeLaunch n({.fake_relay_mode = "silent"});
    test::Child node = n.start();
    // Wait until the relay has been started, then stop while the probe is still waiting.
    for (int i = 0; i < 200 && !std::filesystem::exists(n.relay_args_file()); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    pid_t relay = child_of(node.pid());
    ASSERT_TRUE(test::wait_for_signal_handler(node.pid(), SIGINT, 10s));
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(5s), 0);
    EXPECT_EQ(n.err(), "");
    if (relay > 0) {
        EXPECT_FALSE(process_alive(relay));
    }
}

}  // namespace
}  // namespace vemo
