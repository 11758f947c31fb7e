// wss:// by name: a relay called relay.example.com, mapped to loopback by a hosts file that is
// bind-mounted in a private mount namespace, serving a certificate from a test CA that the
// node is given as its control CA file.
//
// The outer test re-runs this program inside `unshare -m` with the hosts file mounted; the
// inner tests do the work there and skip anywhere else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <future>

#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "relay_harness.hpp"
#include "service/control/relay_stream.hpp"
#include "service/control/signalling.hpp"
#include "test_pki.hpp"

namespace vemo::control {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::system::error_code;

constexpr const char* inside_flag = "VEMO_CONTROL_INSIDE_NAMESPACE";

std::string self_path() {
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length n.
    // On failure it returns an empty string, which leaves the shell nothing to exec, and the child
    // run then does not pass.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Sets up the namespace and re-runs this binary in it; all real checks happen in the WssInside
// tests of the child process.
TEST(WssByName, InAPrivateMountNamespace) {
    if (std::getenv(inside_flag)) GTEST_SKIP() << "already inside";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    test::TempDir dir;
    const std::string hosts = dir.file("hosts");
    test::write_text_file(hosts,
                          "127.0.0.1 localhost\n::1 localhost\n"
                          "127.0.0.1 relay.example.com\n127.0.0.1 other.example.com\n",
                          0644);

    // The child gets the whole current environment plus the inner flag. The timeout covers all
    // three inner tests, each of which starts a relay.
    test::ProcessOptions options;
    options.env = test::current_environment();
    options.env.push_back(std::string(inside_flag) + "=1");
    options.timeout = 120s;
    // In sh -c, "sh" becomes $0, the hosts path $1 and this binary $2. A failed bind mount exits
    // with 77. exec replaces the shell, so the child's exit status is the inner gtest run's
    // status. Private propagation keeps the mount of /etc/hosts out of the parent namespace.
    auto r = test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                "mount --bind \"$1\" /etc/hosts || exit 77; exec \"$2\" --gtest_filter='WssInside.*'",
                                "sh", hosts, self_path()},
                               options);
    // Status 77 or a permission message from unshare means this machine cannot build the
    // namespace. That case is a skip, not a failure.
    if (r.status == 77 || r.err.find("unshare failed") != std::string::npos ||
        r.err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "a private mount namespace is not permitted here (needs root or CAP_SYS_ADMIN): " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Status 0 alone would also accept inner tests that skipped, for example when node is missing.
    // Requiring three passed tests turns such a run into a failure here.
    EXPECT_NE(r.out.find("[  PASSED  ] 3 tests"), std::string::npos) << r.out;
}

using ConnectOutcome = Result<std::unique_ptr<RelayStream>, error_code>;

// Runs connect_relay on the runtime's executor and blocks this thread on the future until the
// coroutine completes. The executor must therefore run on another thread. An exception escaping
// the coroutine is reported as operation_aborted, so the caller always receives a value.
ConnectOutcome connect(test::TestRuntime& rt, const std::string& url, ControlClientConfig config) {
    std::promise<ConnectOutcome> done;
    auto result = done.get_future();
    asio::co_spawn(rt.executor(), connect_relay(url, std::move(config), ConnectLimits{3s, 1s}),
                   [&done](std::exception_ptr e, ConnectOutcome r) {
                       if (e) r = error_code(asio::error::operation_aborted);
                       done.set_value(std::move(r));
                   });
    return result.get();
}

class WssInside : public ::testing::Test {
protected:
    // Order matters: both skips come before any PKI or relay is created. The test CA issues a
    // certificate for relay.example.com, the relay serves it over TLS, and with_ca is built to
    // trust that CA. A failed ASSERT here stops the test before its body runs.
    void SetUp() override {
        if (!std::getenv(inside_flag)) GTEST_SKIP() << "runs inside the namespace of WssByName only";
        if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relay needs it";
        pki = test::make_test_pki(dir, "relay.example.com");
        ASSERT_FALSE(pki.ca_cert.empty());
        relay.emplace(dir, "relay",
                      std::vector<std::string>{"--tls-cert=" + pki.server_cert, "--tls-key=" + pki.server_key});
        ASSERT_TRUE(relay->started() && relay->tls_port() != 0) << relay->log_text();
        auto config = control_client_config(true, std::nullopt, pki.ca_cert);
        ASSERT_TRUE(config) << config.error().message;
        with_ca = *config;
    }

    // The host name goes into the URL unchanged, so it is resolved through the mounted hosts file
    // and is the name the certificate is checked against.
    std::string wss_url(const std::string& host) const {
        return "wss://" + host + ":" + std::to_string(relay->tls_port()) + "/";
    }

    test::TempDir dir;
    test::TestPki pki;
    // Kept optional so the relay is only constructed after the skips in SetUp have passed.
    std::optional<test::JsRelay> relay;
    ControlClientConfig with_ca;
};

TEST_F(WssInside, TrustsTheControlCaAndChecksTheName) {
    test::TestRuntime rt;
    auto good = connect(rt, wss_url("relay.example.com"), with_ca);
    ASSERT_TRUE(good) << good.error().message();
    // The relay logs each TLS handshake. The first event's sni field shows that the client sent
    // the DNS name and not an address.
    ASSERT_TRUE(relay->wait_count("tls", 1));
    EXPECT_EQ(relay->events("tls")[0]["sni"], "relay.example.com");

    // The same server under a name its certificate does not carry.
    auto wrong_name = connect(rt, wss_url("other.example.com"), with_ca);
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error(), RelayErrc::unavailable) << wrong_name.error().message();

    // Without the control CA file only the public web roots are trusted.
    ControlClientConfig public_roots;
    // No CA file is given here, only local_test.
    public_roots.local_test = true;
    auto untrusted = connect(rt, wss_url("relay.example.com"), public_roots);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), RelayErrc::unavailable) << untrusted.error().message();

    // Another CA's file does not make the relay trusted either.
    auto other_pki = test::make_test_pki(dir, "relay.example.com", "other-");
    auto other_ca = control_client_config(true, std::nullopt, other_pki.ca_cert).value();
    auto foreign = connect(rt, wss_url("relay.example.com"), other_ca);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), RelayErrc::unavailable);
}

TEST_F(WssInside, AnIntermediateCaInTheFileIsATrustAnchor) {
    // The relay sends its own certificate only; the file holds the private intermediate that
    // signed it, not the root above it.
    auto chain = test::make_test_chain(dir, "relay.example.com");
    ASSERT_FALSE(chain.server_cert.empty());
    test::JsRelay chained(dir, "chained", {"--tls-cert=" + chain.server_cert, "--tls-key=" + chain.server_key});
    ASSERT_TRUE(chained.started() && chained.tls_port() != 0) << chained.log_text();
    const std::string url = "wss://relay.example.com:" + std::to_string(chained.tls_port()) + "/";

    auto intermediate = control_client_config(true, std::nullopt, chain.intermediate_cert);
    ASSERT_TRUE(intermediate) << intermediate.error().message;
    test::TestRuntime rt;
    auto good = connect(rt, url, *intermediate);
    EXPECT_TRUE(good) << good.error().message();

    // The fixture's CA signed nothing in this chain: no anchor for it.
    auto foreign = connect(rt, url, with_ca);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), RelayErrc::unavailable);
}

TEST_F(WssInside, ControlChannelOverWss) {
    // A fixed identity derived from 32 'n' bytes, so the node key is the same on every run.
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    auto handler = std::make_shared<test::RecordingHandler>();
    test::TestRuntime rt;
    ControlTimings timings;
    // A short initial backoff lets a failed first attempt retry well inside the wait below.
    timings.backoff_initial = 100ms;
    auto signalling = Signalling::start(rt.executor(), node, handler, with_ca, timings);
    auto set = link::check_relay_set(node->public_key_hex(), {wss_url("relay.example.com")}, true);
    ASSERT_TRUE(set) << "a wss relay on a DNS name";
    signalling.set_relays(*set);
    // Waits until the signalling keeps one relay connection open; the relay log is printed if it
    // never does.
    ASSERT_TRUE(test::wait_until([&] { return signalling.live_relays() == 1; })) << relay->log_text();

    // Sends a request through the relay's app side to this node's key. The single reply must be
    // verified and must carry the requested path back in its body.
    auto run = test::run_app(relay->app_url(), node->public_key_hex(), {"--path=/v1/peers"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 1u) << run.out;
    EXPECT_TRUE(run.replies[0]["verified"].get<bool>());
    EXPECT_EQ(run.replies[0]["content"]["body"]["path"], "/v1/peers");
}

}  // namespace
}  // namespace vemo::control
