// The private resolver check against dnsmasq on loopback, serving only its own records.
#include "service/mesh/resolver_check.hpp"

#include <sys/socket.h>

#include <thread>

#include "mesh_fixture.hpp"
#include "service/mesh/mesh_error.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace vemo::mesh {
namespace {

using test::run;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr const char* dnsmasq = "/usr/sbin/dnsmasq";

// Wraps the text in brackets and adds a fixed port so the IPv6 socket-address parser accepts it;
// value() assumes the text parses, which holds for the literal addresses used here.
SocketAddress address_of(std::string_view text) {
    return link::parse_socket_address_v6("[" + std::string(text) + "]:3745").value();
}

// Each call signs with a fresh random identity, so the check can only succeed through the pairing
// of name and address. The name may be absent, which the Refusals test uses.
link::PeerAdvert advert(const std::optional<std::string>& name, std::string_view address) {
    auto identity = test::random_identity();
    return link::build_peer_advert(identity, address_of(address), name, now_unix()).value();
}

// Starts a dnsmasq on loopback for each test. It has no config file, no hosts file and no
// upstream, and it serves only the two host records, the CNAME from c to a, and peers.example as a
// local zone.
class Dnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(dnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        // A UDP port that was free when asked. dnsmasq binds it afterwards, so SetUp waits until
        // queries are answered.
        port = vemo::test::free_port(SOCK_DGRAM);
        server.emplace(
            std::vector<std::string>{dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--no-dhcp-interface=lo", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                                     "--pid-file=", "--user=root", "--host-record=a.peers.example,fd12:3456::1",
                                     "--host-record=b.peers.example,fd12:3456::2",
                                     "--cname=c.peers.example,a.peers.example", "--local=/peers.example/"},
            std::vector<std::string>{});
        // Ready once it answers.
        for (int i = 0; i < 100; ++i) {
            // The readiness probe queries a record known to match, with a 100 ms limit. There are
            // at most 100 tries, so a worst case of about 15 s; the first success ends SetUp.
            if (check(advert("a.peers.example", "fd12:3456::1"), std::chrono::milliseconds(100)) == error_code{})
                return;
            // If dnsmasq exits, for example because the port was taken meanwhile, the test fails
            // at once instead of spending all the tries.
            ASSERT_TRUE(server->running()) << "dnsmasq ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a refusal comes back at once
        }
        FAIL() << "dnsmasq did not answer";
    }
    using error_code = boost::system::error_code;
    // Runs check_private_route to completion on its own io_context, against the fixture's dnsmasq,
    // with a deadline of now plus limit. An empty error_code converts to false, so EXPECT_FALSE
    // means the check passed.
    error_code check(const link::PeerAdvert& a, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                     std::string zone = "peers.example") {
        asio::io_context io;
        udp::endpoint resolver(asio::ip::address_v4::loopback(), port);
        return run(io, check_private_route(a, resolver, zone, Clock::now() + limit));
    }
    // Zero until SetUp picks a port.
    std::uint16_t port = 0;
    // Optional so that the child process is only started after the skip check; it stays empty in a
    // skipped test.
    std::optional<vemo::test::Child> server;
};

TEST_F(Dnsmasq, MatchingRecordPasses) {
    EXPECT_FALSE(check(advert("a.peers.example", "fd12:3456::1")));
    EXPECT_FALSE(check(advert("b.peers.example", "fd12:3456::2")));
    // Through a CNAME to the AAAA record.
    EXPECT_FALSE(check(advert("c.peers.example", "fd12:3456::1")));
}

TEST_F(Dnsmasq, Refusals) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        const char* address;
        const char* zone;
    };
    // "merely ending in the zone" covers a.xpeers.example, which ends with the zone's text but not
    // at a label boundary. Every case is expected to come back with an error within 1 s.
    const Case cases[] = {
        {"address differs by one byte", "a.peers.example", "fd12:3456::3", "peers.example"},
        {"unknown name", "x.peers.example", "fd12:3456::1", "peers.example"},
        {"no name", std::nullopt, "fd12:3456::1", "peers.example"},
        {"name outside the zone", "a.peers.example", "fd12:3456::1", "other.example"},
        {"name merely ending in the zone", "a.xpeers.example", "fd12:3456::1", "peers.example"},
        {"name equal to the zone", "peers.example", "fd12:3456::1", "peers.example"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(check(advert(c.name, c.address), std::chrono::milliseconds(1000), c.zone)) << c.what;
}

// SIGSTOP leaves the query unanswered rather than refused. The check must then give
// private_route_unavailable on its own deadline, and the 2 s bound shows that the 300 ms limit is
// what ends the wait.
TEST_F(Dnsmasq, SilentResolverTimesOut) {
    server->signal(SIGSTOP);
    auto started = Clock::now();
    EXPECT_EQ(check(advert("a.peers.example", "fd12:3456::1"), std::chrono::milliseconds(300)),
              private_route_unavailable());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    // Resumes the process so it is not left stopped when the fixture's child is destroyed.
    server->signal(SIGCONT);
}

}  // namespace
}  // namespace vemo::mesh
