// TURN over TLS: loading the certificate chain and key, and a TLS client that allocates and
// relays through a server running on its own thread, with TLS 1.3 and with TLS 1.2.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "relay/relay_threads.hpp"
#include "relay/tls_transport.hpp"
#include "support/http_client.hpp"
#include "support/turn_test_client.hpp"
#include "tls_pki.hpp"

namespace vemo::relay::test {
namespace {

using namespace std::chrono_literals;
using Transport = TurnTestClient::Transport;
using vemo::test::TempDir;

// Both the server config and every client's REST credential use this secret, so they must stay
// equal.
const std::string secret = "0123456789abcdef0123456789abcdef-tls";
// The leaf certificate is issued for this name and clients verify against it; the last test swaps
// it to force a failed handshake.
const std::string server_name = "turn.test";

class TlsContextLoad : public ::testing::Test {
protected:
    void SetUp() override {
        pki = make_relay_pki(dir, server_name);
        // Skipped rather than failed, so a host without a working openssl command does not count
        // as a TLS fault.
        if (pki.full_chain.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    }
    TempDir dir;
    RelayPki pki;
};

TEST_F(TlsContextLoad, AcceptsTheChainAndKeyAlsoThroughSymbolicLinks) {
    EXPECT_TRUE(TlsServerContext::load(pki.full_chain, pki.server_key));
    // Links to the same files must load exactly as the real files do.
    std::filesystem::create_symlink(pki.full_chain, dir.file("chain-link.pem"));
    std::filesystem::create_symlink(pki.server_key, dir.file("key-link.pem"));
    auto linked = TlsServerContext::load(dir.file("chain-link.pem"), dir.file("key-link.pem"));
    // error() is read only when loading failed.
    EXPECT_TRUE(linked) << (linked ? "" : linked.error());
}

TEST_F(TlsContextLoad, RefusesWhatCannotServeWithALineNamingTheFile) {
    vemo::test::write_text_file(dir.file("junk.pem"), "not a certificate\n");
    vemo::test::write_text_file(dir.file("empty.pem"), "");
    std::string broken = vemo::test::read_text_file(pki.full_chain);
    // Ten characters 40 past the first base64 body, which begins with MII, become '@', a character
    // outside base64, so the PEM markers survive but decoding fails.
    broken.replace(broken.find("MII") + 40, 10, "@@@@@@@@@@");
    vemo::test::write_text_file(dir.file("broken.pem"), broken);
    // A directory stands in a certificate path; its case below checks only the prefix, because the
    // reason text after the file name is left open.
    std::filesystem::create_directory(dir.file("folder"));
    struct Case {
        std::string chain, key, expected;
    };
    // Each expected string is a prefix of the error; cases ending at the file name accept any
    // reason after it.
    const std::vector<Case> cases = {
        {dir.file("missing.pem"), pki.server_key,
         "cannot use the TLS certificate file " + dir.file("missing.pem") + ": No such file or directory"},
        {pki.full_chain, dir.file("missing.key"),
         "cannot use the TLS key file " + dir.file("missing.key") + ": No such file or directory"},
        {dir.file("folder"), pki.server_key, "cannot use the TLS certificate file " + dir.file("folder")},
        {dir.file("junk.pem"), pki.server_key,
         "cannot use the TLS certificate file " + dir.file("junk.pem") + ": no PEM certificate in it"},
        {dir.file("empty.pem"), pki.server_key,
         "cannot use the TLS certificate file " + dir.file("empty.pem") + ": no PEM certificate in it"},
        {dir.file("broken.pem"), pki.server_key, "cannot use the TLS certificate file " + dir.file("broken.pem")},
        {pki.full_chain, dir.file("junk.pem"),
         "cannot use the TLS key file " + dir.file("junk.pem") + ": no unencrypted PEM private key in it"},
        {pki.full_chain, pki.encrypted_key,
         "cannot use the TLS key file " + pki.encrypted_key + ": no unencrypted PEM private key in it"},
        {pki.full_chain, pki.full_chain,
         "cannot use the TLS key file " + pki.full_chain + ": no unencrypted PEM private key in it"},
        {pki.full_chain, pki.other_key,
         "cannot use the TLS key file " + pki.other_key + ": it does not match the certificate in " + pki.full_chain},
    };
    for (const auto& c : cases) {
        auto r = TlsServerContext::load(c.chain, c.key);
        // The expected text is printed if a load wrongly succeeds, and ASSERT stops before error()
        // is read on a success.
        ASSERT_FALSE(r) << c.expected;
        EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        // The error must fit on one line, as the test name demands.
        EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
    // Root ignores file permissions, so the permission case runs only for other users.
    if (::geteuid() != 0) {
        // The file gets the chain's contents but mode 0, so only opening it can fail, and the
        // message must carry the system's reason.
        vemo::test::write_text_file(dir.file("locked.pem"), vemo::test::read_text_file(pki.full_chain), 0);
        auto r = TlsServerContext::load(dir.file("locked.pem"), pki.server_key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cannot use the TLS certificate file " + dir.file("locked.pem") + ": Permission denied");
    }
}

// A server with a TLS listener, stepped by the supervised body on its own thread.
class TlsRelay : public ::testing::Test {
protected:
    void SetUp() override {
        pki = make_relay_pki(dir, server_name);
        if (pki.full_chain.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
        auto context = TlsServerContext::load(pki.full_chain, pki.server_key);
        ASSERT_TRUE(context) << context.error();
        // The shared pointer is captured by the wrap callback, so the context outlives SetUp for
        // as long as the listener holds that callback.
        std::shared_ptr<TlsServerContext> shared = std::move(*context);
        auto config = default_turn_server_config(secret);
        config.listen = *SocketAddress::parse("127.0.0.1:0");
        config.allow_loopback_peers = true;
        // Each accepted stream socket is handed to the context, which wraps it in a TLS session.
        TlsListener tls{*SocketAddress::parse("127.0.0.1:0"),
                        [shared](UniqueFd fd) { return shared->wrap(std::move(fd)); }};
        auto created = TurnServer::create(config, {}, std::move(tls));
        ASSERT_TRUE(created) << created.error().text();
        // A TLS address exists only because a TlsListener was passed to create.
        ASSERT_TRUE((*created)->tls_address());
        // The addresses, the root to trust and the name to verify are copied out before the server
        // object is moved into the worker.
        server = {(*created)->udp_address(), (*created)->tcp_address(), *(*created)->tls_address(), pki.root_cert,
                  server_name};
        // The worker owns the server from here; stop and stats stay shared with the fixture, and
        // the test reads stats after the traffic.
        auto started = spawn_relay_thread(SupervisedRelayWorker{std::move(*created), stop, stats});
        ASSERT_TRUE(started) << started.error().message();
        thread = std::move(*started);
    }

    // The relay thread is stopped before the fixture's members are destroyed.
    void TearDown() override { thread.stop(); }

    // A max_version of 0 leaves the client's own ceiling, which the test expects to reach TLS 1.3;
    // TLS1_2_VERSION caps it at 1.2.
    std::unique_ptr<TurnTestClient> client(int max_version = 0) {
        RemoteServer s = server;
        s.tls_max_version = max_version;
        auto c = std::make_unique<TurnTestClient>(s, Transport::Tls);
        c->set_credentials(rest_credential_from_now(secret, 1h));
        return c;
    }

    TempDir dir;
    RelayPki pki;
    RemoteServer server;
    std::shared_ptr<RelayStopFlag> stop = std::make_shared<RelayStopFlag>(false);
    std::shared_ptr<RelayStats> stats = std::make_shared<RelayStats>();
    RelayThread thread;
};

TEST_F(TlsRelay, AllocatesAndRelaysBothWaysOverTls13And12) {
    std::uint64_t expected_bytes = 0;
    // Each round uses a fresh client and ends by deleting its allocation, so the second round
    // starts clean.
    for (int version : {0, TLS1_2_VERSION}) {
        auto c = client(version);
        ASSERT_TRUE(c->tls_verified()) << "the chain leads to the test root";
        EXPECT_EQ(c->tls_version(), version == 0 ? "TLSv1.3" : "TLSv1.2");
        UdpPeer peer("127.0.0.1");
        auto a = c->allocate();
        ASSERT_TRUE(a && a->error_code() == 0) << (a ? a->error_code() : -1);
        // 0x0016 is XOR-RELAYED-ADDRESS and 0x0020 XOR-MAPPED-ADDRESS, the TURN and STUN attribute
        // codes.
        SocketAddress relayed = *a->address(0x0016);
        EXPECT_EQ(a->address(0x0020)->port, c->local().port) << "the mapped address is the TLS client's";

        // ChannelData both ways, padded to 4 on the stream.
        ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
        c->send_channel_data(0x4000, Bytes(5, 1), true);
        auto to_peer = peer.receive();
        ASSERT_TRUE(to_peer);
        EXPECT_EQ(to_peer->first, relayed);
        EXPECT_EQ(to_peer->second, Bytes(5, 1));
        peer.send_to(relayed, Bytes(5, 2));
        auto back = c->receive();
        ASSERT_TRUE(back);
        // Channel 0x4000, length 5, five payload bytes of 2, then three zero bytes padding 9 up to
        // 12.
        EXPECT_EQ(*back, (Bytes{0x40, 0x00, 0x00, 0x05, 2, 2, 2, 2, 2, 0, 0, 0}));

        // A large frame crosses several TLS records.
        c->send_channel_data(0x4000, Bytes(60000, 3), true);
        auto big = peer.receive();
        ASSERT_TRUE(big);
        // The peer must get the whole 60000 bytes as one datagram, whatever the TLS record split.
        EXPECT_EQ(big->second.size(), 60000u);

        // Send and Data indications to a second peer.
        UdpPeer other("127.0.0.1");
        ASSERT_EQ(c->create_permission({other.address()})->error_code(), 0);
        c->send_indication(other.address(), Bytes(100, 4));
        ASSERT_TRUE(other.receive());
        other.send_to(relayed, Bytes(30, 5));
        auto data = c->receive_message();
        ASSERT_TRUE(data);
        // 0x0017 is a Data indication and 0x0013 its DATA attribute holding the peer's 30 bytes.
        EXPECT_EQ(data->type, 0x0017);
        EXPECT_EQ(data->find(0x0013)->value, Bytes(30, 5));

        // A refresh with lifetime 0 deletes the allocation.
        auto refreshed = c->refresh(0);
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->lifetime(), 0u);
        // Only payload bytes count, not channel headers or padding: 5+5+60000+100+30 = 60140 per
        // round, 120280 after both.
        expected_bytes += 5 + 5 + 60000 + 100 + 30;
    }
    // The counter is updated on the relay thread, so it is polled for up to 500 × 10 ms = 5 s
    // before the check.
    for (int i = 0; i < 500 && stats->bytes_relayed.load() != expected_bytes; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stats->bytes_relayed.load(), expected_bytes);
}

TEST_F(TlsRelay, PlainBytesOnTheTlsPortCloseTheConnection) {
    // A TURN request in clear text is not a TLS handshake.
    vemo::test::RawClient raw(server.tls->port);
    Bytes binding = encode_message(0x0001, TxId{1, 2, 3}, {}, std::nullopt, false);
    raw.send(std::string_view(reinterpret_cast<const char*>(binding.data()), binding.size()));
    // The server drops the connection, sending at most something as small as a TLS alert.
    EXPECT_TRUE(raw.read_until_closed(5000ms).size() < 200) << "at most a TLS alert comes back";

    // The listener still serves a proper client afterwards.
    auto c = client();
    EXPECT_TRUE(c->tls_verified());
    EXPECT_EQ(c->allocate()->error_code(), 0);
}

TEST_F(TlsRelay, AClientThatDoesNotTrustTheCertificateFailsItsHandshake) {
    RemoteServer s = server;
    // The chain still leads to the trusted root, but name verification fails.
    s.tls_name = "another.test";  // the certificate does not carry this name
    TurnTestClient c(s, Transport::Tls);
    // The handshake fails, so the client reports no verified session.
    EXPECT_FALSE(c.tls_verified());
}

}  // namespace
}  // namespace vemo::relay::test
