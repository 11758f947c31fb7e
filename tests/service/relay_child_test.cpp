#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/child_process.hpp"
#include "service/relay_child.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"

namespace vemo {
namespace {

TEST(RelayChild, PickHostAddress) {
    const std::string private_then_public = R"([
        {"ifindex":2,"addr_info":[{"local":"10.0.0.5"},{"local":"203.0.113.9"}]},
        {"ifindex":3,"addr_info":[{"local":"192.168.1.2"},{"local":"81.2.69.160"}]}])";
    EXPECT_EQ(pick_host_address(private_then_public, false), (Ipv4Octets{81, 2, 69, 160}));
    EXPECT_EQ(pick_host_address(private_then_public, true), (Ipv4Octets{10, 0, 0, 5}));
    // Entries that cannot be read are skipped; an element without addr_info ends the walk.
    EXPECT_EQ(pick_host_address(R"([{"addr_info":[1,{"x":1},{"local":5},{"local":"8.8.8.8.8"},{"local":"8.8.4.4"}]}])",
                                false),
              (Ipv4Octets{8, 8, 4, 4}));
    EXPECT_FALSE(pick_host_address(R"([{"ifname":"lo"},{"addr_info":[{"local":"8.8.4.4"}]}])", false));
    EXPECT_FALSE(pick_host_address(R"({"addr_info":[]})", false));
    EXPECT_FALSE(pick_host_address("not json", false));
    EXPECT_FALSE(pick_host_address("[]", true));
}

std::optional<RelayPlan> plan(const std::vector<std::string>& env, TurnSettings turn = {},
                              std::optional<std::string> ip_output = std::nullopt) {
    return plan_relay(turn, Environment::from_entries(env), [&] { return ip_output; });
}

TEST(RelayChild, PlanTable) {
    // Loopback needs local-test mode, and then allows loopback peers.
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=127.0.0.1"}));
    auto local = plan({"VEMO_RELAY_IP=127.0.0.1", "VEMO_LOCAL_TEST=true"});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->args, (std::vector<std::string>{"serve", "--listen", "127.0.0.1:3478", "--relay-ip", "127.0.0.1",
                                                     "--relay-ports", "49160:49191", "--max-allocations", "32",
                                                     "--max-per-user", "8", "--max-connections", "32",
                                                     "--bytes-per-second", "1000000", "--allow-loopback-peers"}));
    // A private relay address needs a public VEMO_PUBLIC_IP.
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=10.1.2.3"}));
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=10.1.2.3", "VEMO_PUBLIC_IP=192.168.0.1"}));
    auto natted = plan({"VEMO_RELAY_IP=10.1.2.3", "VEMO_PUBLIC_IP=81.2.69.160"});
    ASSERT_TRUE(natted);
    EXPECT_EQ(natted->args.back(), "81.2.69.160");
    // A public relay address with a private VEMO_PUBLIC_IP: no relay.
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=81.2.69.160", "VEMO_PUBLIC_IP=10.0.0.1"}));
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=81.2.69.160", "VEMO_PUBLIC_IP=junk"}));
    EXPECT_TRUE(plan({"VEMO_RELAY_IP=81.2.69.160"}));
    EXPECT_FALSE(plan({"VEMO_RELAY_IP=081.2.69.160"}));
    // Without VEMO_RELAY_IP the host lookup decides.
    EXPECT_FALSE(plan({}, {}, std::nullopt));
    auto looked_up = plan({}, {}, std::string(R"([{"addr_info":[{"local":"81.2.69.160"}]}])"));
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(looked_up->relay_ip, (Ipv4Octets{81, 2, 69, 160}));

    // TLS files: the three options end the fixed part, before --public-ip.
    TurnSettings tls;
    tls.tls_enabled = true;
    auto with_tls = plan({"VEMO_RELAY_IP=10.1.2.3", "VEMO_PUBLIC_IP=81.2.69.160"}, tls);
    ASSERT_TRUE(with_tls);
    std::vector<std::string> tail(with_tls->args.end() - 8, with_tls->args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--tls-listen", "10.1.2.3:5349", "--tls-cert", "/data/tls/fullchain.pem",
                                              "--tls-key", "/data/tls/privkey.pem", "--public-ip", "81.2.69.160"}));
}

TEST(RelayChild, ProgramLookup) {
    EXPECT_EQ(relay_program(Environment::from_entries({"VEMO_RELAY_BINARY=/opt/x"})), "/opt/x");
    std::string beside = relay_program(Environment::from_entries({}));
    EXPECT_EQ(beside.substr(beside.size() - 10), "/vemo-turn");
}

TEST(RelayChild, BindingAnswerCheck) {
    std::array<std::uint8_t, 12> t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto req = binding_request(t);
    EXPECT_EQ(req[0], 0x00);
    EXPECT_EQ(req[1], 0x01);
    EXPECT_EQ(req[4], 0x21);
    std::vector<std::uint8_t> answer(req.begin(), req.end());
    answer[0] = 0x01;
    answer[1] = 0x01;
    EXPECT_TRUE(is_binding_answer(answer, t));
    auto wrong_id = answer;
    wrong_id[19] ^= 1;
    EXPECT_FALSE(is_binding_answer(wrong_id, t));
    auto error_class = answer;
    error_class[1] = 0x11;
    EXPECT_FALSE(is_binding_answer(error_class, t));
    EXPECT_FALSE(is_binding_answer(std::span(answer.data(), 19), t));
}

// The probe against a small stand-in relay (tests/service/fake_relay.cpp) in each behaviour.
// The relays that should pass get more attempts: on a loaded machine their start-up alone can
// outlast five short ones.
std::optional<ChildProcess> probe(const std::string& mode, std::uint16_t port, int attempts = 5) {
    RelayPlan p;
    p.relay_ip = {127, 0, 0, 1};
    p.args = {mode, std::to_string(port)};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(
        io,
        start_relay_child(p, port, test::program_path("fake_relay"),
                          {std::chrono::milliseconds(50), std::chrono::milliseconds(150), attempts}),
        boost::asio::use_future);
    io.run();
    return f.get();
}

TEST(RelayChild, ProbeOutcomes) {
    auto port = test::free_port(SOCK_DGRAM);
    auto good = probe("answer", port, 20);
    ASSERT_TRUE(good);
    EXPECT_FALSE(good->has_exited());
    // Binding only after a while: the first attempts meet ICMP errors and must keep listening.
    EXPECT_TRUE(probe("late", test::free_port(SOCK_DGRAM), 20));
    EXPECT_FALSE(probe("wrong-id", test::free_port(SOCK_DGRAM)));
    EXPECT_FALSE(probe("exit", test::free_port(SOCK_DGRAM)));
    EXPECT_FALSE(probe("silent", test::free_port(SOCK_DGRAM)));
    RelayPlan p;
    p.relay_ip = {127, 0, 0, 1};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, start_relay_child(p, port, "/nonexistent/vemo-turn"), boost::asio::use_future);
    io.run();
    EXPECT_FALSE(f.get());
}

// The time limit holds whether the program is still writing or has closed its output, and
// output past the cap ends it; in all three the program is killed and no status is given.
TEST(ChildProcesses, RunProgramLimits) {
    using std::chrono::milliseconds;
    struct Case {
        std::string script;
        milliseconds limit;  // ample where the program should end by itself
        std::string out;
        int exit_status;
        bool too_long, timed_out;
    };
    const std::vector<Case> cases = {
        {"echo hi; exit 3", milliseconds(20000), "hi\n", 3, false, false},
        {"exec sleep 30", milliseconds(1000), "", -1, false, true},
        {"exec >&-; exec sleep 30", milliseconds(1000), "", -1, false, true},
        {"while :; do echo 0123456789; done", milliseconds(20000), "", -1, true, false},
    };
    for (const auto& c : cases) {
        auto r = run_program("/bin/sh", {"-c", c.script}, {}, 64, c.limit);
        if (!c.too_long) {
            EXPECT_EQ(r.out, c.out) << c.script;
        }
        EXPECT_EQ(r.exit_status, c.exit_status) << c.script;
        EXPECT_EQ(r.too_long, c.too_long) << c.script;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.script;
    }
}

// With SIGCHLD ignored the kernel reaps children itself: no wait status is then taken for a
// clean exit, and an exited child still counts as exited.
TEST(ChildProcesses, ChildrenReapedElsewhere) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    auto out = run_program("/bin/sh", {"-c", "echo hi; exit 0"}, {}, 64, std::chrono::seconds(5));
    auto child = ChildProcess::spawn("/bin/true", {}, {});
    bool exited = false;
    for (int i = 0; i < 250 && child && !exited; ++i) {
        exited = child->has_exited();
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(out.out, "hi\n");
    EXPECT_EQ(out.exit_status, -1);
    ASSERT_TRUE(child);
    EXPECT_TRUE(exited);
}

}  // namespace
}  // namespace vemo
