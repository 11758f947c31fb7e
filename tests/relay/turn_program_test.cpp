// The relay program vemo-turn: its command line as a table, and the built program over
// loopback: exit statuses and lines, UDP, TCP and TLS relaying, the loopback allowance, the
// stop signals and the end of its parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "net/socket.hpp"
#include "relay/turn_program.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/turn_test_client.hpp"
#include "loopback_sources.hpp"
#include "serve_arguments.hpp"
#include "tls_pki.hpp"

namespace vemo::relay::test {
namespace {

using namespace std::chrono_literals;
using Transport = TurnTestClient::Transport;
using vemo::test::TempDir;

const std::string secret = "0123456789abcdef0123456789abcdef-program";

// Relay ports 49160 to 49191 give 32 ports. The values the parse test expects for the other limits
// (32, 8, 32, 1000000) come from what serve_arguments supplies with these two.
std::vector<std::string> base_args() { return serve_arguments("127.0.0.1:3478", "49160:49191"); }

// Takes `args` by value and returns the extended copy, so one base list can seed many cases
// without being changed.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The base arguments with one option's value replaced, or the option removed (value nullopt).
std::vector<std::string> changed(const std::string& option, std::optional<std::string> value) {
    auto args = base_args();
    // Relies on index 0 holding the subcommand and every later pair being option then value, so it
    // steps by two from 1. Only the first match is changed. An option that is not there leaves the
    // arguments as they were, and a flag without a value would shift the pairing.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] != option) continue;
        if (value) {
            args[i + 1] = *value;
        } else {
            // Removes both the option and its value, so the following pairs stay aligned for the
            // parser.
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        }
        break;
    }
    return args;
}

TEST(TurnArguments, TheServiceCommandLineIsRead) {
    // The flags are appended after the base pairs, so the parser has to accept options in any
    // position, including a value-less flag at the very end.
    auto o = parse_turn_arguments(
        with(base_args(), {"--tls-listen", "127.0.0.1:5349", "--tls-cert", "/data/tls/fullchain.pem", "--tls-key",
                           "/data/tls/privkey.pem", "--public-ip", "81.2.69.160", "--allow-loopback-peers"}));
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->listen.to_string(), "127.0.0.1:3478");
    EXPECT_EQ(o->relay_ip.to_string(), "127.0.0.1");
    EXPECT_EQ(o->relay_ports.first, 49160);
    EXPECT_EQ(o->relay_ports.last, 49191);
    EXPECT_EQ(o->max_allocations, 32u);
    EXPECT_EQ(o->max_per_user, 8u);
    EXPECT_EQ(o->max_connections, 32u);
    EXPECT_EQ(o->bytes_per_second, 1000000u);
    ASSERT_TRUE(o->tls);
    EXPECT_EQ(o->tls->listen.to_string(), "127.0.0.1:5349");
    EXPECT_EQ(o->tls->cert_path, "/data/tls/fullchain.pem");
    EXPECT_EQ(o->tls->key_path, "/data/tls/privkey.pem");
    EXPECT_EQ(o->public_ip->to_string(), "81.2.69.160");
    EXPECT_TRUE(o->allow_loopback_peers);

    // The config must copy each parsed field across under its config name. It must leave the
    // unasked parts (port mappings, a global rate, peer bridging) unset, and it must pass the
    // server's own check with no message.
    auto config = turn_config_from_options(*o, secret);
    EXPECT_EQ(config.listen, o->listen);
    EXPECT_EQ(config.relay_ip, o->relay_ip);
    EXPECT_EQ(config.advertised_ip, o->public_ip);
    EXPECT_EQ(config.relay_port_range->first, 49160);
    EXPECT_EQ(config.relay_port_range->last, 49191);
    EXPECT_FALSE(config.relay_port_mappings);
    EXPECT_EQ(config.realm, "vemo-turn");
    EXPECT_EQ(config.secret, secret);
    EXPECT_EQ(config.max_allocations, 32u);
    EXPECT_EQ(config.max_allocations_per_user, 8u);
    EXPECT_EQ(config.max_tcp_connections, 32u);
    EXPECT_EQ(config.allocation_bytes_per_second, 1000000u);
    EXPECT_FALSE(config.global_bytes_per_second);
    EXPECT_TRUE(config.allow_loopback_peers);
    EXPECT_FALSE(config.peer_bridging);
    // A nullopt from check_turn_server_config means the built config is accepted as it stands.
    EXPECT_EQ(check_turn_server_config(config), std::nullopt);

    // Without the optional parts; options in another order; IPv6 in brackets.
    auto plain = parse_turn_arguments({"serve", "--relay-ports", "1:65535", "--relay-ip", "::1", "--listen",
                                       "[::1]:3478", "--bytes-per-second", "18446744073709551615", "--max-connections",
                                       "4294967295", "--max-per-user", "1", "--max-allocations", "1073741822"});
    // These values sit exactly at each option's upper bound, 2^64-1 bytes a second and 2^32-1
    // connections, with one allocation per user. Any off-by-one in the range checks makes this
    // parse fail.
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->tls);
    EXPECT_FALSE(plain->public_ip);
    EXPECT_FALSE(plain->allow_loopback_peers);
    EXPECT_TRUE(plain->listen.ip.is_v6());
    EXPECT_EQ(plain->bytes_per_second, 18446744073709551615ull);
}

TEST(TurnArguments, EachBadArgumentHasItsLine) {
    const std::string usage_start = "usage: vemo-turn serve --listen ADDRESS:PORT";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // exact, or the start of the usage line
    };
    // The cases cover usage errors (no or wrong subcommand, unknown or repeated or valueless
    // options, missing required ones) and malformed values, including a zero port, an unbracketed
    // IPv6 host, a name instead of an address, a reversed range, a leading sign, a leading space,
    // values one past each bound and an empty value. They also cover incomplete TLS option sets,
    // an empty file name and a public address of the other family.
    const std::vector<Case> cases = {
        {{}, usage_start},
        {{"run"}, usage_start},
        {with(base_args(), {"--verbose"}), "unknown argument --verbose; " + usage_start},
        {with(base_args(), {"--listen", "127.0.0.1:1"}), "--listen is given twice"},
        {with(base_args(), {"--allow-loopback-peers", "--allow-loopback-peers"}),
         "--allow-loopback-peers is given twice"},
        {with(base_args(), {"--public-ip"}), "--public-ip needs a value"},
        {changed("--listen", std::nullopt), "--listen is required"},
        {changed("--bytes-per-second", std::nullopt), "--bytes-per-second is required"},
        {changed("--listen", "127.0.0.1"),
         "--listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535"},
        {changed("--listen", "127.0.0.1:0"),
         "--listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535"},
        {changed("--listen", "::1:3478"),
         "--listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535"},
        {changed("--listen", "localhost:3478"),
         "--listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535"},
        {changed("--relay-ip", "0.0.0.0"), "--relay-ip must be an IPv4 or IPv6 address other than 0.0.0.0 and ::"},
        {changed("--relay-ip", "127.0.0.1:1"), "--relay-ip must be an IPv4 or IPv6 address other than 0.0.0.0 and ::"},
        {changed("--relay-ports", "49160"), "--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535"},
        {changed("--relay-ports", "20:10"), "--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535"},
        {changed("--relay-ports", "0:10"), "--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535"},
        {changed("--relay-ports", "1:65536"), "--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535"},
        {changed("--relay-ports", "+1:2"), "--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535"},
        {changed("--max-allocations", "0"), "--max-allocations must be a decimal integer from 1 to 1073741822"},
        {changed("--max-allocations", "1073741823"),
         "--max-allocations must be a decimal integer from 1 to 1073741822"},
        {changed("--max-per-user", "-1"), "--max-per-user must be a decimal integer from 1 to 4294967295"},
        {changed("--max-connections", "4294967296"),
         "--max-connections must be a decimal integer from 1 to 4294967295"},
        {changed("--max-connections", " 3"), "--max-connections must be a decimal integer from 1 to 4294967295"},
        {changed("--bytes-per-second", "18446744073709551616"),
         "--bytes-per-second must be a decimal integer from 1 to 18446744073709551615"},
        {changed("--bytes-per-second", ""),
         "--bytes-per-second must be a decimal integer from 1 to 18446744073709551615"},
        {with(base_args(), {"--tls-listen", "127.0.0.1:5349", "--tls-cert", "a.pem"}),
         "--tls-listen, --tls-cert and --tls-key go together"},
        {with(base_args(), {"--tls-key", "k.pem"}), "--tls-listen, --tls-cert and --tls-key go together"},
        {with(base_args(), {"--tls-listen", "127.0.0.1", "--tls-cert", "a.pem", "--tls-key", "k.pem"}),
         "--tls-listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535"},
        {with(base_args(), {"--tls-listen", "127.0.0.1:5349", "--tls-cert", "", "--tls-key", "k.pem"}),
         "--tls-cert must name a file"},
        {with(base_args(), {"--public-ip", "not-an-address"}),
         "--public-ip must be an IPv4 or IPv6 address other than 0.0.0.0 and ::"},
        {with(base_args(), {"--public-ip", "2001:db8::1"}), "--public-ip must be of the same family as --relay-ip"},
    };
    for (const auto& c : cases) {
        auto r = parse_turn_arguments(c.args);
        ASSERT_FALSE(r) << c.line;
        // A prefix match lets the usage cases name only the start of the usage text. The
        // unknown-argument case checks that the message names the argument before the usage text.
        EXPECT_TRUE(r.error().starts_with(c.line)) << r.error();
        // Each error has to stay on a single line, since the program prints it as one line after
        // its name.
        EXPECT_EQ(r.error().find('\n'), std::string::npos);
    }
}

// ---- the program ----------------------------------------------------------------------------

struct Ports {
    std::uint16_t listen = 0;
    std::uint16_t relay_first = 0;
    std::uint16_t relay_last = 0;
};

// The listen port and the first relay port come from free_port. The range then runs eight ports,
// capped at 65535, so near the top it is shorter. Only the first relay port is picked as free; the
// other seven are assumed to be.
Ports pick_ports() {
    Ports p;
    p.listen = vemo::test::free_port(SOCK_DGRAM, true);
    p.relay_first = vemo::test::free_port(SOCK_DGRAM);
    p.relay_last = static_cast<std::uint16_t>(std::min<int>(p.relay_first + 7, 65535));
    return p;
}

// argv[0] is the built program's path, followed by a full serve command line on loopback with
// small limits.
std::vector<std::string> serve_args(const Ports& p) {
    return {vemo::test::program_path("vemo-turn"),
            "serve",
            "--listen",
            "127.0.0.1:" + std::to_string(p.listen),
            "--relay-ip",
            "127.0.0.1",
            "--relay-ports",
            std::to_string(p.relay_first) + ":" + std::to_string(p.relay_last),
            "--max-allocations",
            "8",
            "--max-per-user",
            "4",
            "--max-connections",
            "4",
            "--bytes-per-second",
            "1000000"};
}

// Only PATH and the secret are passed, so nothing from the test's own environment can change the
// program's behaviour. The default secret is the one make_client signs with.
std::vector<std::string> turn_env(const std::string& turn_secret = secret) {
    return {"PATH=/usr/bin:/bin", "VEMO_TURN_SECRET=" + turn_secret};
}

vemo::test::ProcessResult run_turn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    vemo::test::ProcessOptions options;
    options.env = env;
    // A program that hangs, for example on a FIFO or a pass phrase prompt, ends the test after 20
    // s instead of stalling it.
    options.timeout = 20s;
    return vemo::test::run_process(argv, options);
}

// True once the program answers a STUN Binding request, within 20 seconds. An answer to an
// earlier attempt that came late is passed over, or every later attempt would read the one
// before it. The time is counted, not the attempts: before the program binds its port each
// attempt ends at once with the ICMP error, and a loaded machine may take seconds to start it.
bool answers_binding(const RemoteServer& server) {
    // A single probe socket is used for every attempt, so a late answer to an earlier id arrives
    // on it and has to be skipped by the id check below.
    TurnTestClient probe(server, Transport::Udp);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        TxId id = probe.new_id();
        probe.send_bytes(encode_message(0x0001, id, {}, std::nullopt, false));
        for (int late = 0; late < 100; ++late) {
            auto m = probe.receive_message(2);
            // No message within two waiting steps ends this attempt, and a new request with a
            // fresh id follows after 10 ms.
            if (!m) break;
            if (m->type == 0x0101 && m->id == id) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The credential is valid for one hour from now and is derived from the same secret that turn_env
// gives the program, so the server's authentication accepts it.
std::unique_ptr<TurnTestClient> make_client(const RemoteServer& server, Transport t) {
    auto c = std::make_unique<TurnTestClient>(server, t);
    c->set_credentials(rest_credential_from_now(secret, 1h));
    return c;
}

TEST(TurnProgram, ABadArgumentGivesOneLineAndStatus2) {
    // There are three bad command lines: no arguments at all, `serve` with only a reversed port
    // range, and the full base line with the range reversed.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"serve", "--relay-ports", "20:10"},
                      changed("--relay-ports", "20:10")}) {
        // The program path is prepended, because the shared argument helpers start at the
        // subcommand.
        args.insert(args.begin(), vemo::test::program_path("vemo-turn"));
        auto r = run_turn(args, turn_env());
        EXPECT_EQ(r.status, turn_exit_usage) << r.err;
        EXPECT_TRUE(r.err.starts_with("vemo-turn: ")) << r.err;
        // Exactly one newline means exactly one line of error output, whatever the failure.
        // Nothing may be written to standard output.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(TurnProgram, StartUpFailuresGiveOneClearLineAndStatus1) {
    TempDir dir;
    Ports ports = pick_ports();
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string line;
    };
    // A socket without SO_REUSEPORT holds the listen port.
    Ports taken = pick_ports();
    // The holder binds the port without SO_REUSEPORT, so the program's own bind on `taken.listen`
    // must fail with EADDRINUSE. It stays bound until the cases below have run.
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(*SocketAddress::parse("127.0.0.1:" + std::to_string(taken.listen)), ss);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&ss), len), 0);

    // The path lies inside the temporary directory but is never created, so opening it reports
    // ENOENT.
    const std::string missing = dir.file("missing.pem");
    const std::vector<Case> cases = {
        {serve_args(ports), {"PATH=/usr/bin:/bin"}, "vemo-turn: VEMO_TURN_SECRET is not set\n"},
        {serve_args(ports), turn_env(std::string(31, 's')), "vemo-turn: VEMO_TURN_SECRET must be at least 32 bytes\n"},
        {with(serve_args(ports), {"--tls-listen", "127.0.0.1:" + std::to_string(vemo::test::free_port(SOCK_STREAM)),
                                  "--tls-cert", missing, "--tls-key", missing}),
         turn_env(), "vemo-turn: cannot use the TLS certificate file " + missing + ": No such file or directory\n"},
        {serve_args(taken), turn_env(), "vemo-turn: could not start: UDP listener: Address already in use\n"},
    };
    // Each case must end with the failure status and exactly its line on standard error, with no
    // extra output. The secret checks come before any file or socket is touched.
    for (const auto& c : cases) {
        auto r = run_turn(c.argv, c.env);
        EXPECT_EQ(r.status, turn_exit_failure) << r.err;
        EXPECT_EQ(r.err, c.line);
    }
    ::close(holder);
}

// An encrypted key or certificate is refused without asking for a pass phrase, and a FIFO in place of a file
// is refused without waiting for a writer.
TEST(TurnProgram, TlsFilesItCannotUseGiveOneLineWithoutWaiting) {
    TempDir dir;
    RelayPki pki = make_relay_pki(dir, "turn.test");
    // The certificates come from the openssl command. An empty chain path means they could not be
    // made, so the test is skipped instead of failed.
    if (pki.full_chain.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    const std::string fifo = dir.file("fifo.pem");
    // Opening a FIFO for reading blocks until a writer appears. A program that opened it without
    // checking the file type first would hang until run_turn's timeout.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A certificate block with the headers of an encrypted one.
    const std::string sealed_cert = dir.file("sealed.pem");
    std::string chain = vemo::test::read_text_file(pki.full_chain);
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    // The encryption headers go straight after the first BEGIN line, so the chain is assumed to
    // start with it. The certificate body is unchanged, but it now reads as an encrypted block the
    // program must refuse.
    chain.insert(begin.size(), "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    vemo::test::write_text_file(sealed_cert, chain);
    struct Case {
        std::string cert, key, line;
    };
    const std::vector<Case> cases = {
        {pki.full_chain, pki.encrypted_key,
         "vemo-turn: cannot use the TLS key file " + pki.encrypted_key + ": no unencrypted PEM private key in it\n"},
        {sealed_cert, pki.server_key,
         "vemo-turn: cannot use the TLS certificate file " + sealed_cert + ": no PEM certificate in it\n"},
        {fifo, pki.server_key, "vemo-turn: cannot use the TLS certificate file " + fifo + ": not a regular file\n"},
        {pki.full_chain, fifo, "vemo-turn: cannot use the TLS key file " + fifo + ": not a regular file\n"},
    };
    for (const auto& c : cases) {
        // Each case gets fresh UDP ports and a fresh TLS port, so no case can fail on a port that
        // an earlier run left in use.
        auto r = run_turn(with(serve_args(pick_ports()),
                               {"--tls-listen", "127.0.0.1:" + std::to_string(vemo::test::free_port(SOCK_STREAM)),
                                "--tls-cert", c.cert, "--tls-key", c.key}),
                          turn_env());
        EXPECT_EQ(r.status, turn_exit_failure) << r.err;
        EXPECT_EQ(r.err, c.line);
    }
}

TEST(TurnProgram, RelaysOverUdpAndTcpAndStopsOnSigtermAndSigint) {
    // Each signal gets its own program and ports. Both signals have to lead to exit status 0 after
    // relaying has been exercised.
    for (int sig : {SIGTERM, SIGINT}) {
        Ports ports = pick_ports();
        vemo::test::Child turn(with(serve_args(ports), {"--allow-loopback-peers"}), turn_env());
        // The UDP and TCP entries name the same loopback port, so one listen address serves both
        // transports. There is no TLS address, root or name.
        RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                            *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                            {},
                            {},
                            {}};
        ASSERT_TRUE(answers_binding(server));
        for (auto t : {Transport::Udp, Transport::Tcp}) {
            // A new client and peer for each transport means each allocation, and its relayed
            // port, is separate.
            auto c = make_client(server, t);
            UdpPeer peer("127.0.0.1");
            auto a = c->allocate();
            ASSERT_TRUE(a && a->error_code() == 0);
            // The allocate answer has to carry the program's name, "vemo-turn", in that attribute.
            EXPECT_EQ(a->find(0x8022)->value, to_bytes(std::string("vemo-turn")));
            SocketAddress relayed = *a->address(0x0016);
            // The relayed port must fall inside the range given with --relay-ports.
            EXPECT_GE(relayed.port, ports.relay_first);
            EXPECT_LE(relayed.port, ports.relay_last);
            ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
            // Twenty bytes of 1 go out on channel 0x4000. The last argument is true only for the
            // TCP transport. They must reach the peer unchanged, which needs the loopback
            // allowance given above.
            c->send_channel_data(0x4000, Bytes(20, 1), t == Transport::Tcp);
            auto got = peer.receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->second, Bytes(20, 1));
            // The peer answers to the relayed address. The relay has to send this back to the
            // client framed as channel data for the bound channel.
            peer.send_to(relayed, Bytes(8, 2));
            auto back = c->receive();
            ASSERT_TRUE(back);
            // The framing is channel 0x4000 as bytes 0x40 0x00, then the length 8 as 0x00 0x08,
            // then the eight bytes of 2. Eight is a multiple of four, so no padding follows on
            // either transport.
            EXPECT_EQ(*back, (Bytes{0x40, 0, 0, 8, 2, 2, 2, 2, 2, 2, 2, 2}));
        }
        // A zero from wait means the program exited normally with status 0 within ten seconds of
        // the signal.
        turn.signal(sig);
        EXPECT_EQ(turn.wait(10s), 0) << "signal " << sig;
    }
}

TEST(TurnProgram, LoopbackPeersNeedTheAllowance) {
    Ports ports = pick_ports();
    // There is no --allow-loopback-peers here, so loopback peer addresses must be refused.
    // Allocating itself must still work.
    vemo::test::Child turn(serve_args(ports), turn_env());
    RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        {},
                        {},
                        {}};
    ASSERT_TRUE(answers_binding(server));
    auto c = make_client(server, Transport::Udp);
    ASSERT_EQ(c->allocate()->error_code(), 0);
    // Any loopback address is refused, so port 40000 needs nothing listening on it.
    SocketAddress loopback_peer = *SocketAddress::parse("127.0.0.1:40000");
    EXPECT_EQ(c->create_permission({loopback_peer})->error_code(), 403);
    EXPECT_EQ(c->channel_bind(0x4000, loopback_peer)->error_code(), 403);
    // CreatePermission only installs the permission on the server, so the public address is never
    // contacted.
    EXPECT_EQ(c->create_permission({*SocketAddress::parse("8.8.8.8:53")})->error_code(), 0)
        << "a public peer is allowed (no datagram is sent to it)";
    turn.signal(SIGTERM);
    EXPECT_EQ(turn.wait(10s), 0);
}

// A signed request sent again until its answer comes, as a client does on a lossy path: at most
// five times, waiting 200 ms for the first answer and twice as long each time after (6.2 s in
// all). `transmissions` counts what was sent.
std::optional<Message> ask(TurnTestClient& c, std::uint16_t method,
                           const std::function<std::vector<Attr>(const TxId&)>& attributes, int& transmissions) {
    // One id and one encoded request are reused for every retransmission, so an answer to any copy
    // matches.
    TxId id = c.new_id();
    Bytes request = c.signed_request(method, attributes(id), id);
    for (int attempt = 0; attempt < 5; ++attempt) {
        c.send_bytes(request);
        ++transmissions;
        // Answers to earlier requests are passed over; a step waits 200 ms.
        for (int late = 0; late < 50; ++late) {
            // The wait doubles on each attempt: 1, 2, 4, 8 and 16 steps, or 200, 400, 800, 1600
            // and 3200 ms. Together they make the 6.2 s.
            auto m = c.receive_message(1 << attempt);
            if (!m) break;
            // Only the id is compared. An error answer with the same id is returned as well, and
            // the caller checks its error code.
            if (m->id == id) return m;
        }
    }
    return std::nullopt;
}

// Calls in progress keep going while Binding requests come from 256 loopback addresses at about
// 20,000 a second: four callers that allocated before the flood renew their allocation,
// permission and channel during it, every request is answered, and their channels still carry
// data at the end. Everything else stays under the server's bound.
TEST(TurnProgram, CallsInProgressKeepTheirUpkeepUnderAFloodFromManyAddresses) {
    // The clock starts before the program does, so `elapsed` is at least the server's age. The
    // bound checked at the end therefore leans towards allowing more answers, not fewer.
    auto started = std::chrono::steady_clock::now();  // before the server's bucket starts filling
    Ports ports = pick_ports();
    vemo::test::Child turn(with(serve_args(ports), {"--allow-loopback-peers"}), turn_env());
    RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        {},
                        {},
                        {}};
    ASSERT_TRUE(answers_binding(server));
    UdpPeer peer("127.0.0.1");
    std::vector<std::unique_ptr<TurnTestClient>> callers;
    for (int i = 0; i < 4; ++i) {
        // The four callers allocate and bind channel 0x4000 to the shared peer before any flood,
        // so only their upkeep is tested under load.
        auto& c = callers.emplace_back(make_client(server, Transport::Udp));
        auto a = c->allocate();
        ASSERT_TRUE(a && a->error_code() == 0) << "caller " << i;
        ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0) << "caller " << i;
    }

    // There are 256 loopback source addresses aimed at the UDP listen port. Because the flood is
    // spread over many addresses, no single source stands out.
    LoopbackSources sources(256, server.udp);
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> flood_sent{0};
    // The flood runs on its own thread, so the upkeep requests below run while it is going on. The
    // atomics are shared between the two threads.
    std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        auto until = next + 60s;  // a bound; it is stopped long before
        // Evenly, four every 200 us: the flood meets each of the server's tokens as it comes.
        for (int round = 0; flooding.load() && std::chrono::steady_clock::now() < until; ++round) {
            flood_sent += sources.send(4);
            // 500 rounds of 200 us each means the sources drain their answers about every 100 ms.
            if (round % 500 == 499) sources.answered();  // keeps the sources' queues short
            // When the thread has fallen behind, the schedule restarts at most 20 ms in the past.
            // A stall therefore leads to a catch-up burst of at most 100 rounds, or 400 requests,
            // and not an unbounded one.
            next = std::max(next + 200us, std::chrono::steady_clock::now() - 20ms);
            std::this_thread::sleep_until(next);
        }
    });
    // The guard stops and joins the flood thread on every way out of the test, including a failed
    // ASSERT. Destroying a joinable std::thread would call std::terminate. After the explicit join
    // below, the guard finds nothing joinable.
    struct JoinFlood {
        std::atomic<bool>& flag;
        std::thread& t;
        ~JoinFlood() {
            flag.store(false);
            if (t.joinable()) t.join();
        }
    } join_flood{flooding, flood};
    // The wait below gives up after 1000 tries of 10 ms. It ends once the flood has sent more than
    // the bucket's 4000, its refill, and 2000 more, for example 8000 requests one second after the
    // start.
    auto seconds_since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // The flood is past all that the server's bucket could have held (4000 at once, 2000 a
    // second) before the callers need it.
    for (int i = 0; i < 1000 && static_cast<double>(flood_sent.load()) < 6000 + 2000 * seconds_since_start(); ++i)
        std::this_thread::sleep_for(10ms);

    SocketAddress to = peer.address();
    // The refresh asks for a lifetime of 600. The permission and channel lambdas name the shared
    // peer through peer_attr, which takes the request's id.
    auto refresh = [](const TxId&) { return std::vector<Attr>{{0x000D, u32_value(600)}}; };
    auto permission = [&](const TxId& id) { return std::vector<Attr>{peer_attr(to, id)}; };
    auto channel = [&](const TxId& id) { return std::vector<Attr>{{0x000C, Bytes{0x40, 0, 0, 0}}, peer_attr(to, id)}; };
    // The pairs are refresh, permission and channel bind, each with the attributes it needs. Each
    // caller renews all three in turn.
    const std::pair<std::uint16_t, std::function<std::vector<Attr>(const TxId&)>> upkeep[] = {
        {0x004, refresh}, {0x008, permission}, {0x009, channel}};
    // Three rounds of four callers and three methods give 36 requests. `transmissions` also counts
    // retransmissions.
    int requests = 0, answered = 0, transmissions = 0;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < callers.size(); ++i) {
            for (const auto& [method, attributes] : upkeep) {
                ++requests;
                auto m = ask(*callers[i], method, attributes, transmissions);
                EXPECT_TRUE(m) << "caller " << i << ", method " << method << ", round " << round;
                if (!m) continue;
                EXPECT_EQ(m->error_code(), 0) << "caller " << i << ", method " << method;
                ++answered;
            }
        }
        // The 200 ms pause between rounds spreads the upkeep across the flood, instead of
        // finishing it in one burst.
        std::this_thread::sleep_for(200ms);
    }
    // Every call still runs: its channel carries data to the peer.
    for (std::size_t i = 0; i < callers.size(); ++i) {
        bool arrived = false;
        // The peer is shared by all four callers, so a datagram from another caller, or a late
        // one, is skipped. Only a payload made of this caller's index counts. There are up to five
        // sends, each followed by up to ten reads.
        for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
            callers[i]->send_channel_data(0x4000, Bytes(8, static_cast<std::uint8_t>(i)), false);
            for (int late = 0; late < 10 && !arrived; ++late) {
                auto got = peer.receive(2);
                if (!got) break;
                arrived = got->second == Bytes(8, static_cast<std::uint8_t>(i));
            }
        }
        EXPECT_TRUE(arrived) << "caller " << i << "'s channel carries nothing";
    }

    // The flood is stopped before its answers are counted, so no further answers can raise the
    // count while the bound is checked.
    flooding.store(false);
    flood.join();
    std::this_thread::sleep_for(100ms);  // the last answers arrive
    // This call drains the sources one last time. The value it returns is the total number of
    // flood requests answered.
    std::uint64_t flood_answered = sources.answered();
    double elapsed = seconds_since_start();
    EXPECT_EQ(answered, requests);
    // Everything else stays within the server's bound (4000 at once, 2000 a second since it
    // started), the callers' Allocates (each asked twice, for the nonce) included.
    EXPECT_LE(static_cast<double>(flood_answered + 8), 4000 + 2000 * elapsed);
    // Fewer answers than requests shows that the server refused part of the flood.
    EXPECT_LT(flood_answered, flood_sent.load()) << "the server refused none of the flood";
    std::printf("%d of %d upkeep requests answered (%d sent); the flood had %llu of %llu answered in %.1f s\n",
                answered, requests, transmissions, static_cast<unsigned long long>(flood_answered),
                static_cast<unsigned long long>(flood_sent.load()), elapsed);
    // The program must still stop cleanly on SIGTERM after the flood.
    turn.signal(SIGTERM);
    EXPECT_EQ(turn.wait(10s), 0);
}

TEST(TurnProgram, ServesTurnOverTlsWithTheGivenChain) {
    TempDir dir;
    RelayPki pki = make_relay_pki(dir, "turn.test");
    if (pki.full_chain.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    Ports ports = pick_ports();
    // The TLS listener is a separate TCP port from the UDP and TCP listen port.
    std::uint16_t tls_port = vemo::test::free_port(SOCK_STREAM);
    vemo::test::Child turn(
        with(serve_args(ports), {"--tls-listen", "127.0.0.1:" + std::to_string(tls_port), "--tls-cert", pki.full_chain,
                                 "--tls-key", pki.server_key, "--public-ip", "192.0.2.44", "--allow-loopback-peers"}),
        turn_env());
    // Here the third field is the TLS address, followed by the test root certificate and the name
    // the certificate is checked against.
    RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(tls_port)), pki.root_cert, "turn.test"};
    ASSERT_TRUE(answers_binding(server));
    auto c = make_client(server, Transport::Tls);
    // The handshake has to verify the chain the program was given against the test root under the
    // name "turn.test".
    ASSERT_TRUE(c->tls_verified());
    UdpPeer peer("127.0.0.1");
    auto a = c->allocate();
    ASSERT_TRUE(a && a->error_code() == 0);
    SocketAddress advertised = *a->address(0x0016);
    EXPECT_EQ(advertised.ip.to_string(), "192.0.2.44") << "the public address is advertised";
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    c->send_channel_data(0x4000, Bytes(6, 1), true);
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, Bytes(6, 1));
    // The peer sees the relay's real loopback address, but its port has to match the advertised
    // one. Only the IP is replaced.
    EXPECT_EQ(got->first.port, advertised.port);
    // The reply goes to the address the datagram really came from, because the advertised IP is
    // not reachable on this host.
    peer.send_to(got->first, Bytes(3, 2));
    auto back = c->receive();
    ASSERT_TRUE(back);
    // The framing is channel 0x40 0x00 and length 3, then the three bytes, then one zero byte of
    // padding. This pads channel data to a multiple of four on a stream transport.
    EXPECT_EQ(*back, (Bytes{0x40, 0, 0, 3, 2, 2, 2, 0}));
    turn.signal(SIGTERM);
    EXPECT_EQ(turn.wait(10s), 0);
}

TEST(TurnProgram, EndsWhenItsParentDies) {
    // The relay becomes our child when its parent goes, so that we can see how it ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // With the subreaper flag set, the orphaned relay is reparented to this test process, so
    // waitpid can collect it and see its status.
    Ports ports = pick_ports();
    auto argv_strings = serve_args(ports);
    auto env_strings = turn_env();
    // argv and envp are built before forking, so the forked processes only call fork, write, read,
    // execve and _exit, and allocate nothing.
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int report[2], hold[2];
    // Both pipes are O_CLOEXEC, so the relay closes them at execve. Otherwise its copy of the hold
    // pipe would keep the read in its parent from seeing end of file.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);

    // The forked process is the relay's parent. It closes its own write end of hold, so that the
    // test's close is the last one and its read returns end of file.
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The relay's parent: starts it, says its pid, and lives until the test closes `hold`.
        ::close(hold[1]);
        ::close(report[0]);
        // If execve fails, the relay exits with 127, and answers_binding below returns false.
        pid_t relay = ::fork();
        if (relay == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        (void)!::write(report[1], &relay, sizeof relay);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    // A short read means the parent died before reporting a pid.
    pid_t relay = -1;
    ASSERT_EQ(::read(report[0], &relay, sizeof relay), static_cast<ssize_t>(sizeof relay));
    ::close(report[0]);

    RemoteServer server{*SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen)),
                        {},
                        {},
                        {}};
    // The result is kept and asserted only after the parent has been released and collected, so a
    // relay that never answered cannot leave the parent waiting.
    bool ready = answers_binding(server);
    ::close(hold[1]);  // the parent ends now
    int raw = 0;
    pid_t parent_ended = 0;
    // This waits up to 1000 tries of 10 ms, about ten seconds, for the parent to end.
    for (int i = 0; i < 1000 && parent_ended == 0; ++i) {
        parent_ended = ::waitpid(parent, &raw, WNOHANG);
        if (parent_ended == 0) std::this_thread::sleep_for(10ms);
    }
    // If the parent is stuck, both processes are killed before failing, so neither outlives the
    // test.
    if (parent_ended == 0) {
        ::kill(parent, SIGKILL);
        ::kill(relay, SIGKILL);
        FAIL() << "the relay's parent did not end";
    }
    ASSERT_TRUE(ready);

    // Ending within about ten seconds of losing its parent counts as following the parent's end.
    pid_t ended = 0;
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        ended = ::waitpid(relay, &raw, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    // On timeout, the relay is killed and reaped, so no process or port is left behind for later
    // tests.
    if (ended == 0) {
        ::kill(relay, SIGKILL);
        ::waitpid(relay, &raw, 0);
        FAIL() << "the relay outlived its parent";
    }
    ASSERT_EQ(ended, relay);
    // The relay must have exited normally with status 0, not been ended by a signal. Ending on its
    // parent's death counts as a clean stop.
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << "a clean stop";
}

}  // namespace
}  // namespace vemo::relay::test
