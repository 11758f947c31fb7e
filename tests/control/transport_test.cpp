// connect_relay and send_with_timeout against scripted peers on loopback: the handshake the
// node sends, the address rules, the limits, a relay's close message or refused frame, SOCKS5
// replies from a scripted proxy, and a real SOCKS5 proxy (microsocks) in front of the loopback
// relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "app_side.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "relay_harness.hpp"
#include "service/control/relay_stream.hpp"
#include "service/control/signalling.hpp"
#include "support/fixed_time.hpp"
#include "support/manual_clock.hpp"
#include "support/ports.hpp"

namespace vemo::control {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::system::error_code;

// A loopback TCP listener whose connections a test script serves, one at a time, on a
// thread of its own. Every wait is bounded.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() polls in 50 ms steps, so the join waits at most one step plus whatever script is
    // still running. The listener is closed only after the join, so serve() never polls a closed
    // descriptor.
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Counts every connection that was accepted, including those whose script returns at once. A
    // test can therefore tell whether the node reached the peer at all.
    int accepted() const { return accepted_; }

    // Reads until `stop` appears or the peer goes quiet for 3 s; returns what came.
    static std::string read_until(int fd, std::string_view stop, std::size_t max = 65536) {
        // The 3 s bound applies to each poll, not to the whole call. Each recv asks for at most
        // the room left under max, so the result never grows past max. The result can hold bytes
        // that came after `stop` if they arrived in the same recv.
        std::string in;
        while (in.find(stop) == std::string::npos && in.size() < max) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            char buf[4096];
            ssize_t n = recv(fd, buf, std::min(sizeof buf, max - in.size()), 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return in;
    }
    // Returns fewer than n bytes when the peer closes or stays quiet for 3 s. Every caller checks
    // the size before using the bytes.
    static std::string read_exactly(int fd, std::size_t n) {
        std::string in;
        while (in.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) break;
            char buf[512];
            ssize_t got = recv(fd, buf, std::min(sizeof buf, n - in.size()), 0);
            if (got <= 0) break;
            in.append(buf, static_cast<std::size_t>(got));
        }
        return in;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return rather than SIGPIPE.
    // On any error the rest is dropped silently, so a script that writes to a node which has left
    // simply goes on.
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    // Connections are served one at a time on this thread. While a script runs, a further
    // connection waits in the listen backlog of 8, which is how the tests count reconnects only
    // after the first script ends. The 50 ms poll is what lets stop_ end the loop.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            script_(c);
            close(c);
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

using ConnectOutcome = Result<std::unique_ptr<RelayStream>, error_code>;

// Runs connect_relay on the runtime's executor and blocks the test thread on the future until the
// coroutine completes. A coroutine that throws is reported as operation_aborted, so every outcome
// comes back as an error_code.
ConnectOutcome connect(test::TestRuntime& rt, const std::string& url, ControlClientConfig config,
                       ConnectLimits limits = {2s, 1s}) {
    std::promise<ConnectOutcome> done;
    auto result = done.get_future();
    asio::co_spawn(rt.executor(), connect_relay(url, std::move(config), limits),
                   [&done](std::exception_ptr e, ConnectOutcome r) {
                       if (e) r = error_code(asio::error::operation_aborted);
                       done.set_value(std::move(r));
                   });
    return result.get();
}

// local_test is what lets loopback relay addresses through; LoopbackAddressesOnlyInLocalTestMode
// shows that they are refused without it.
ControlClientConfig local_config() {
    ControlClientConfig c;
    c.local_test = true;
    return c;
}

bool is_unavailable(const error_code& ec) { return ec == RelayErrc::unavailable; }

// Lowercases header values as well as names. tolower keeps the length, so an offset found in the
// lowered copy is valid in the original, and the key is cut from the original to keep its case.
std::string header_lines_lower(const std::string& head) {
    std::string out;
    for (char c : head) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The peer answers 400 so the connect fails, but by then the request head the node sent has been
// captured.
TEST(ConnectRelay, SendsOnlyTheHandshakeHeadersTheRelayNeeds) {
    std::string head;
    ScriptedPeer peer([&](int fd) {
        head = ScriptedPeer::read_until(fd, "\r\n\r\n");
        ScriptedPeer::write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    test::TestRuntime rt;
    const std::string port = std::to_string(peer.port());
    auto r = connect(rt, "ws://127.0.0.1:" + port + "/some/path?x=1", local_config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_unavailable(r.error())) << r.error().message();
    EXPECT_EQ(r.error().message(), "Control relay is unavailable");

    // The path and the query string go out exactly as they appear in the URL.
    ASSERT_TRUE(head.starts_with("GET /some/path?x=1 HTTP/1.1\r\n")) << head;
    const std::string lower = header_lines_lower(head);
    EXPECT_NE(lower.find("\r\nhost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("\r\nupgrade: websocket\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("\r\nconnection: upgrade\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("\r\nsec-websocket-version: 13\r\n"), std::string::npos) << head;
    auto key_at = lower.find("\r\nsec-websocket-key: ");
    ASSERT_NE(key_at, std::string::npos);
    // key_at points at the CRLF in front of the header, and 21 is the length of
    // "\r\nsec-websocket-key: ". The search for the closing CRLF starts two bytes in so it skips
    // the leading one.
    auto key = head.substr(key_at + 21, head.find("\r\n", key_at + 2) - key_at - 21);
    auto key_bytes = base64_decode(key, Base64::Standard);
    ASSERT_TRUE(key_bytes) << key;
    // RFC 6455 requires the key to be a base64 16-byte nonce.
    EXPECT_EQ(key_bytes->size(), 16u);
    // Absence checks: the node adds no user agent, extensions or subprotocol to the handshake.
    EXPECT_EQ(lower.find("user-agent"), std::string::npos) << head;
    EXPECT_EQ(lower.find("sec-websocket-extensions"), std::string::npos) << head;
    EXPECT_EQ(lower.find("sec-websocket-protocol"), std::string::npos) << head;
}

// Without local_test, every loopback spelling is refused, including the IPv4-mapped IPv6 form.
TEST(ConnectRelay, LoopbackAddressesOnlyInLocalTestMode) {
    ScriptedPeer peer([](int) {});
    test::TestRuntime rt;
    const std::string port = std::to_string(peer.port());
    ControlClientConfig strict;
    for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
        auto r = connect(rt, "ws://" + host + ":" + port + "/", strict);
        ASSERT_FALSE(r) << host;
        EXPECT_TRUE(is_unavailable(r.error())) << host << ": " << r.error().message();
    }
    // Gives serve() time to accept any stray connection before asserting that none arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.accepted(), 0) << "refused without a connection attempt";

    // The script returns at once and its connection is closed, so the connect fails even though
    // the TCP connection was made, which the accepted count shows.
    auto r = connect(rt, "ws://127.0.0.1:" + port + "/", local_config());
    EXPECT_FALSE(r) << "the scripted peer speaks no WebSocket";
    EXPECT_TRUE(test::wait_until([&] { return peer.accepted() == 1; }, 3s));
}

TEST(ConnectRelay, FailuresTable) {
    // Reads with a 1 MiB cap and a stop string that never comes, so it answers nothing until the
    // node gives up or 3 s pass without data.
    ScriptedPeer silent([](int fd) { ScriptedPeer::read_until(fd, "never", 1 << 20); });
    ScriptedPeer plain_http([](int fd) {
        ScriptedPeer::read_until(fd, "\r\n\r\n");
        ScriptedPeer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    });
    ScriptedPeer no_tls([](int fd) {
        // A wss client opens with a TLS record. Answering with plain HTTP makes the TLS layer fail
        // rather than the HTTP parser.
        ScriptedPeer::read_exactly(fd, 5);  // the start of a TLS record
        ScriptedPeer::write_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    });
    // A port obtained from test::free_port that nothing in this test listens on.
    const std::uint16_t closed_port = test::free_port(SOCK_STREAM);
    struct Case {
        std::string name, url;
        std::function<bool(const error_code&)> expected;
    };
    auto unavailable = [](const error_code& ec) { return ec == RelayErrc::unavailable; };
    auto p = [](std::uint16_t port) { return std::to_string(port); };
    const std::vector<Case> cases = {
        {"not a URL", "relay", unavailable},
        {"bad IPv6 host", "ws://[::1/", unavailable},
        {"user information only", "ws://user@/", unavailable},
        {"nobody listening", "ws://127.0.0.1:" + p(closed_port) + "/", unavailable},
        {"not a WebSocket", "ws://127.0.0.1:" + p(plain_http.port()) + "/", unavailable},
        {"another scheme", "http://127.0.0.1:" + p(plain_http.port()) + "/", unavailable},
        {"TLS to a plain server", "wss://127.0.0.1:" + p(no_tls.port()) + "/", unavailable},
        {"silent past the limit", "ws://127.0.0.1:" + p(silent.port()) + "/",
         [](const error_code& ec) { return ec == asio::error::timed_out; }},
    };
    test::TestRuntime rt;
    for (const auto& c : cases) {
        // Generous limits, except for the case that is about the limit itself.
        const bool about_the_limit = c.name == "silent past the limit";
        // 400 ms/300 ms makes the silent peer trip the node's limit well before its own 3 s quiet
        // bound closes the connection. The 5 s/3 s limits keep a slow machine from turning the
        // other cases into timeouts.
        auto r =
            connect(rt, c.url, local_config(), about_the_limit ? ConnectLimits{400ms, 300ms} : ConnectLimits{5s, 3s});
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(c.expected(r.error())) << c.name << ": " << r.error().message();
    }
}

// The server's side of the WebSocket handshake; false when the request carries no key.
bool accept_websocket(int fd) {
    std::string head = ScriptedPeer::read_until(fd, "\r\n\r\n");
    std::string lower = header_lines_lower(head);
    auto at = lower.find("sec-websocket-key: ");
    if (at == std::string::npos) return false;
    // Here `at` points at the header name itself, without a leading CRLF, so the offset is 19 and
    // the search for the line end starts at `at`.
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    // Sec-WebSocket-Accept is the base64 of SHA-1 over the client key followed by this fixed GUID,
    // as RFC 6455 prescribes.
    auto digest = sha1(as_bytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    ScriptedPeer::write_all(fd,
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                                base64_encode(digest, Base64::Standard) + "\r\n\r\n");
    return true;
}

// A WebSocket server that completes the handshake and then never reads again, until the test
// is done with it.
void accept_websocket_and_stall(int fd, const std::atomic<bool>& done) {
    // Stalls for at most 400 × 25 ms = 10 s. Because nothing is read meanwhile, the node's writes
    // fill the socket buffers.
    if (!accept_websocket(fd)) return;
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(25ms);
}

// Relies on the relay never reading, so that a send eventually cannot complete within its 200 ms.
TEST(SendWithTimeout, FailsWhenTheRelayStopsReading) {
    std::atomic<bool> finished{false};
    ScriptedPeer peer([&](int fd) { accept_websocket_and_stall(fd, finished); });
    test::TestRuntime rt;
    auto stream = connect(rt, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/", local_config());
    ASSERT_TRUE(stream) << stream.error().message();

    std::promise<std::pair<int, error_code>> done;
    auto result = done.get_future();
    RelayStream& s = **stream;
    asio::co_spawn(
        rt.executor(),
        [&s]() -> asio::awaitable<std::pair<int, error_code>> {
            const std::string chunk(20000, 'x');
            for (int i = 1; i <= 5000; ++i) {  // at most 100 MB
                // Returns the 1-based number of the first send that failed, together with its
                // error. A pair of {0, no error} would mean all 100 MB went through.
                error_code ec = co_await send_with_timeout(s, chunk, 200ms);
                if (ec) co_return std::pair{i, ec};
            }
            co_return std::pair{0, error_code{}};
        },
        [&done](std::exception_ptr, std::pair<int, error_code> r) { done.set_value(r); });
    auto [sent, ec] = result.get();
    // Releases the stalling script so the peer's destructor, run at the end of the test, does not
    // wait out the full 10 s.
    finished = true;
    // A failure on the very first send would mean the limit fired without the buffers ever
    // filling.
    EXPECT_GT(sent, 1) << "the first messages fit in the socket buffers";
    EXPECT_TRUE(is_unavailable(ec)) << ec.message();
    EXPECT_EQ(ec.message(), "Control relay is unavailable");
}

// An unmasked server frame with a payload under 126 bytes.
std::string server_frame(int opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(payload.size());
    frame += payload;
    return frame;
}

// One masked frame from the node: its opcode and payload, or nullopt when the connection ended
// or stayed quiet for 3 s.
std::optional<std::pair<int, std::string>> read_client_frame(int fd) {
    // The low 7 bits of the second byte hold the length. 126 announces a 16-bit length and 127 a
    // 64-bit one, and the 4-byte mask key follows either way. For example, 0x81 0x85 is a final
    // text frame with 5 payload bytes and no extended length.
    std::string head = ScriptedPeer::read_exactly(fd, 2);
    if (head.size() < 2) return std::nullopt;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    std::string rest = ScriptedPeer::read_exactly(fd, extra + 4);
    if (rest.size() < extra + 4) return std::nullopt;
    if (extra > 0) {
        length = 0;
        // Extended lengths are big-endian, so each byte is shifted in from the left.
        for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(rest[i]);
    }
    // Caps the read so a broken length field cannot make the script wait for, or hold, more than
    // 64 KiB.
    if (length > 65536) return std::nullopt;
    std::string payload = ScriptedPeer::read_exactly(fd, length);
    if (payload.size() < length) return std::nullopt;
    // Client frames are masked, so payload byte i is XORed with mask byte i % 4; the mask key sits
    // right after the extended length.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= rest[extra + i % 4];
    return std::pair{head[0] & 0x0f, payload};
}

// Collects what arrives until the peer ends the connection (true) or `done` is set or 20 s pass.
bool read_until_end(int fd, const std::atomic<bool>& done, std::string& got) {
    for (int i = 0; i < 200 && !done; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}

// What the relay sends after EOSE, while it keeps its TCP connection open: only the node can
// end it, and it does so at once, whether the relay closed properly or broke the protocol.
TEST(RelayConnection, RelayCloseOrRefusedFrameEndsTheConnectionAtOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        bool nothing_back;  // no close message goes back either
    };
    // The oversized frame is built with an explicit length of 10 because its bytes include zeros,
    // which would end a plain C string.
    const Case cases[] = {
        {"close message", server_frame(8, "\x03\xe8"), true},
        {"close message without a code", server_frame(8, ""), true},
        {"malformed close message", server_frame(8, "\x03"), false},
        // A frame announcing 1 MiB + 1 bytes: the WebSocket layer refuses it at its head.
        {"frame over the size ceiling", std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10), false},
    };
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    ControlTimings timings;
    // Short backoffs let the reconnect that the last check waits for come well within wait_until's
    // limit.
    timings.keepalive = 600s;  // no keep-alive failure can end a connection in this test
    timings.silence_seconds = 600;
    timings.backoff_initial = 100ms;
    timings.backoff_max = 400ms;

    for (const auto& c : cases) {
        std::atomic<bool> send_now{false}, finished{false}, first_done{false};
        std::atomic<int> connections{0};
        bool subscribed = false, ended = false;
        std::string after;
        ScriptedPeer peer([&](int fd) {
            // A second connection is accepted and closed at once. It still counts, and that count
            // is what the final check waits for.
            if (++connections > 1 || !accept_websocket(fd)) return;  // reconnects are turned away
            // The subscription, then the first keep-alive ping, which comes at once.
            bool req = false, ping = false;
            // Up to four frames are read to see both the REQ (a text frame) and the ping (opcode
            // 9), in whichever order they come.
            for (int i = 0; i < 4 && !(req && ping); ++i) {
                auto frame = read_client_frame(fd);
                if (!frame) break;
                req = req || (frame->first == 1 && frame->second.starts_with(R"(["REQ")"));
                ping = ping || frame->first == 9;
            }
            subscribed = req && ping;
            if (subscribed) {
                ScriptedPeer::write_all(fd, server_frame(1, R"(["EOSE","vemo-control-v1"])"));
                // Holds the case's bytes back until the test has seen the relay counted live,
                // waiting at most 800 × 25 ms = 20 s.
                for (int i = 0; i < 800 && !send_now && !finished; ++i) std::this_thread::sleep_for(25ms);
                ScriptedPeer::write_all(fd, c.bytes);
                // `after` collects whatever the node sends back before it closes TCP; for a proper
                // close message it must stay empty.
                ended = read_until_end(fd, finished, after);
            }
            first_done = true;
        });

        test::TestRuntime rt;
        auto signalling =
            Signalling::start(rt.executor(), node, std::make_shared<test::RecordingHandler>(), local_config(), timings);
        const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
        signalling.set_relays(*link::check_relay_set(node->public_key_hex(), {url}, true));
        ASSERT_TRUE(test::wait_until([&] { return signalling.live_relays() == 1; })) << c.name;

        send_now = true;
        EXPECT_TRUE(test::wait_until([&] { return signalling.live_relays() == 0; }))
            << c.name << ": the ended connection no longer counts";
        // The first wait lets the script finish on its own. `finished` then releases
        // read_until_end if the node never closed, and the second wait makes sure the script has
        // stopped writing `subscribed`, `ended` and `after`, which are plain variables, before
        // they are read.
        EXPECT_TRUE(test::wait_until([&] { return first_done.load(); })) << c.name;
        finished = true;
        ASSERT_TRUE(test::wait_until([&] { return first_done.load(); })) << c.name;
        EXPECT_TRUE(subscribed) << c.name;
        EXPECT_TRUE(ended) << c.name << ": the node ended TCP itself";
        if (c.nothing_back) {
            EXPECT_EQ(after, "") << c.name << ": no close message back";
        }
        EXPECT_TRUE(test::wait_until([&] { return connections >= 2; })) << c.name << ": and connects again";
    }
}

// An unmasked server frame of any length, final or not.
std::string long_server_frame(int opcode, std::string_view payload, bool fin = true) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame += payload;
    return frame;
}

// Messages above the size limit that a relay sends whole: each is read to its end and dropped,
// and the connection goes on, as the app's request sent after it shows.
TEST(RelayConnection, MessageAboveTheSizeLimitIsDroppedAndTheConnectionGoesOn) {
    // 11 bytes of prefix, 25089 x's and the 2-byte tail make the 25102 bytes named in the first
    // case.
    const std::string big_notice = R"(["NOTICE",")" + std::string(25089, 'x') + R"("])";
    // Its prefix is 39 bytes, so the text is 39 + 40000 + 1 = 40040 bytes. The three fragments are
    // 20000 bytes (text, not final), 20000 bytes (continuation, not final) and the last 40 bytes
    // plus "}]" (final), 40042 bytes in all.
    const std::string big_event_text = R"(["EVENT","vemo-control-v1",{"content":")" + std::string(40000, 'A') + "\"";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one text frame of 25102 bytes", long_server_frame(1, big_notice)},
        {"an event of 40 kB in three fragments", long_server_frame(1, big_event_text.substr(0, 20000), false) +
                                                     long_server_frame(0, big_event_text.substr(20000, 20000), false) +
                                                     long_server_frame(0, big_event_text.substr(40000) + "}]")},
        {"a binary frame of 500 kB", long_server_frame(2, std::string(500000, '\0'))},
        {"a binary frame of the whole 1 MiB a message may have",
         long_server_frame(2, std::string(relay_message_ceiling, '\0'))},
    };
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    auto app = *link::derive_identity(as_bytes(std::string(32, 'a')));
    ControlTimings timings;
    timings.keepalive = 600s;
    timings.silence_seconds = 600;

    for (const auto& c : cases) {
        std::atomic<bool> finished{false};
        std::atomic<int> connections{0};
        std::atomic<bool> replied{false};
        ScriptedPeer peer([&](int fd) {
            if (++connections > 1 || !accept_websocket(fd)) return;
            // Stops at the ping, or after four frames, so the relay's replies start only once the
            // node has subscribed.
            for (int i = 0; i < 4; ++i) {  // the subscription and the first keep-alive ping
                auto frame = read_client_frame(fd);
                if (!frame || frame->first == 9) break;
            }
            ScriptedPeer::write_all(fd, server_frame(1, R"(["EOSE","vemo-control-v1"])"));
            ScriptedPeer::write_all(fd, c.bytes);
            // A valid request signed by the app's identity and sent after the oversized message. A
            // reply naming its id shows the connection read past the dropped message.
            auto request =
                test::control_request(app, node->public_key_hex(), now_unix(), "/v1/credentials", json::object());
            ScriptedPeer::write_all(
                fd, long_server_frame(
                        1, write_json(json::array({"EVENT", "vemo-control-v1", link::event_to_json(request)}))));
            for (int i = 0; i < 20 && !finished; ++i) {
                auto frame = read_client_frame(fd);
                if (!frame) break;
                if (frame->first == 1 && frame->second.find(request.id) != std::string::npos) {
                    replied = true;
                    break;
                }
            }
            while (!finished) std::this_thread::sleep_for(25ms);
        });

        test::TestRuntime rt;
        auto handler = std::make_shared<test::RecordingHandler>();
        auto signalling = Signalling::start(rt.executor(), node, handler, local_config(), timings);
        const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
        signalling.set_relays(*link::check_relay_set(node->public_key_hex(), {url}, true));
        EXPECT_TRUE(test::wait_until([&] { return replied.load(); }, 15s)) << c.name;
        // Only the app's request reached the handler; the oversized message was never handed on.
        EXPECT_EQ(handler->count(), 1u) << c.name;
        EXPECT_EQ(signalling.live_relays(), 1u) << c.name;
        // The connection that carried the oversized message is the one that answered; there was no
        // reconnect.
        EXPECT_EQ(connections, 1) << c.name;
        finished = true;
    }
}

// A message past the 1 MiB a relay's message may have is not read to its end: the connection
// ends (and is made again later) instead of buffering whatever a relay sends.
TEST(RelayConnection, AMessagePastTheCeilingEndsTheConnection) {
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    ControlTimings timings;
    timings.keepalive = 600s;
    timings.silence_seconds = 600;
    std::atomic<bool> finished{false};
    std::atomic<bool> ended{false};
    std::atomic<int> connections{0};
    ScriptedPeer peer([&](int fd) {
        if (++connections > 1 || !accept_websocket(fd)) return;
        for (int i = 0; i < 4; ++i) {  // the subscription and the first keep-alive ping
            auto frame = read_client_frame(fd);
            if (!frame || frame->first == 9) break;
        }
        ScriptedPeer::write_all(fd, server_frame(1, R"(["EOSE","vemo-control-v1"])"));
        // One byte past the ceiling, sent in a single frame whose header already announces the
        // length.
        ScriptedPeer::write_all(fd, long_server_frame(2, std::string(relay_message_ceiling + 1, '\0')));
        // A close frame from the node or the end of the connection both count as the node having
        // ended it.
        for (int i = 0; i < 20; ++i) {  // until the node closes
            auto frame = read_client_frame(fd);
            if (!frame || frame->first == 8) {
                ended = true;
                break;
            }
        }
        while (!finished) std::this_thread::sleep_for(25ms);
    });
    test::TestRuntime rt;
    auto handler = std::make_shared<test::RecordingHandler>();
    auto signalling = Signalling::start(rt.executor(), node, handler, local_config(), timings);
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
    signalling.set_relays(*link::check_relay_set(node->public_key_hex(), {url}, true));
    EXPECT_TRUE(test::wait_until([&] { return ended.load(); }, 15s));
    finished = true;
}

// The relay connection reads its times on the clock Signalling is given: the subscription's
// "since" is that clock's wall time less 60 s, and the node's own limits (10 s to the end of the
// stored events, 61 s of silence) pass when the test moves the clock, without waiting them out.
// The keep-alive tick, also on that clock, shows the connection looked at each move.
TEST(RelayConnection, DeadlineAndSilenceAreReadOnTheClockItIsGiven) {
    // short_of_it stops just before the node's limit and rest crosses it. That gives 9 s + 1 s
    // against the 10 s wait for EOSE, and 60 s + 1 s against the 61 s of silence.
    struct Case {
        const char* name;
        bool eose;                         // the relay ends its stored events
        std::chrono::seconds short_of_it;  // the connection stays
        std::chrono::seconds rest;         // then it ends
    };
    const Case cases[] = {
        {"no end of stored events", false, 9s, 1s},
        {"silent after the end of stored events", true, 60s, 1s},
    };
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> finished{false}, ended{false};
        std::atomic<int> connections{0}, pings{0};
        std::string req;
        std::atomic<bool> subscribed{false};
        ScriptedPeer peer([&](int fd) {
            if (++connections > 1 || !accept_websocket(fd)) return;  // reconnects are turned away
            std::string first;
            // Reads until both the REQ text and at least one ping have been seen. The ping counter
            // carries on in the loop below, so the first ping counts there too.
            for (int i = 0; i < 4 && (first.empty() || pings == 0); ++i) {  // the REQ and the first ping
                auto frame = read_client_frame(fd);
                if (!frame) return;
                if (frame->first == 1) first = frame->second;
                if (frame->first == 9) ++pings;
            }
            // req is written before the atomic `subscribed` is set, so the test thread, which
            // waits on `subscribed`, reads it only after it is complete.
            req = first;
            if (c.eose) ScriptedPeer::write_all(fd, server_frame(1, R"(["EOSE","vemo-control-v1"])"));
            subscribed = true;
            // Counts the pings until the node ends the connection; no pong goes back.
            for (int i = 0; i < 400 && !finished && !ended; ++i) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char byte;
                // The peek checks that a byte can be read without taking it. A recv of 0 or an
                // error means the node closed the connection, which marks it ended; otherwise a
                // whole frame is read.
                auto frame = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? read_client_frame(fd) : std::nullopt;
                if (!frame)
                    ended = true;
                else if (frame->first == 9)
                    ++pings;
            }
        });

        test::ManualClock clock;  // outlives the runtime, and with it every task that reads it
        clock.set_wall(WallTime(std::chrono::seconds(test::fixed_now)));
        test::TestRuntime rt;
        ControlTimings timings;  // the node's own limits
        // The keep-alive also runs on the manual clock, so a ping comes only when the test moves
        // it. That is what makes the exact ping count below hold.
        timings.keepalive = 200ms;
        timings.backoff_initial = 100ms;
        timings.backoff_max = 400ms;
        auto signalling = Signalling::start(rt.executor(), node, std::make_shared<test::RecordingHandler>(),
                                            local_config(), timings, std::nullopt, clock);
        const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
        signalling.set_relays(*link::check_relay_set(node->public_key_hex(), {url}, true));
        ASSERT_TRUE(test::wait_until([&] { return subscribed.load(); }));
        if (c.eose) {
            ASSERT_TRUE(test::wait_until([&] { return signalling.live_relays() == 1; }));
        }
        auto sent = parse_json(req);
        ASSERT_TRUE(sent);
        // Index 2 of ["REQ", id, filter] is the filter.
        EXPECT_EQ((*sent)[2]["since"], test::fixed_now - 60);

        clock.advance(c.short_of_it);
        EXPECT_TRUE(test::wait_until([&] { return pings >= 2; })) << "the tick after the move";
        // Real time passes here while the manual clock stands still; a keep-alive running on real
        // time would add pings.
        std::this_thread::sleep_for(300ms);  // more than the tick's period
        EXPECT_FALSE(ended.load());
        // Without EOSE the connection was never counted live, so it shows 0 even before it ends.
        EXPECT_EQ(signalling.live_relays(), c.eose ? 1u : 0u);
        EXPECT_EQ(pings.load(), 2) << "no tick comes while the clock stands still";

        clock.advance(c.rest);
        EXPECT_TRUE(test::wait_until([&] { return ended.load(); })) << "the node ended the connection";
        EXPECT_EQ(signalling.live_relays(), 0u);
        finished = true;
    }
}

// SOCKS5 replies from a scripted proxy: every refusal fails the connect.
struct ProxyCase {
    const char* name;
    std::string choice;  // the method choice the proxy sends
    std::string reply;   // the CONNECT reply ("" = close instead)
    // A refusal maps to RelayErrc::unavailable, while a proxy that just closes leaves the
    // underlying I/O error as it is.
    bool unavailable;    // else: the proxy's own I/O error passes through
};

TEST(Socks5Proxy, ScriptedRepliesTable) {
    const std::string ok_choice("\x05\x00", 2);
    // Builds raw bytes from ints, so zero bytes and values over 127 go in unchanged.
    auto reply = [](std::initializer_list<int> bytes) {
        std::string s;
        for (int b : bytes) s += static_cast<char>(b);
        return s;
    };
    std::vector<ProxyCase> cases = {
        {"no acceptable method", reply({5, 0xff}), "", true},
        {"user/password method", reply({5, 2}), "", true},
        {"version 4", reply({4, 0}), "", true},
        {"reserved byte set", ok_choice, reply({5, 0, 1, 1, 127, 0, 0, 1, 0, 80}), true},
        {"unknown address type", ok_choice, reply({5, 0, 0, 2, 127, 0, 0, 1, 0, 80}), true},
        {"empty domain name", ok_choice, reply({5, 0, 0, 3, 0, 0, 80}), true},
        {"closed after the greeting", "", "", false},
        {"closed in the middle of the reply", ok_choice, reply({5, 0}), false},
    };
    // SOCKS5 reply codes 1 to 8 are the failure codes of RFC 1928. Each is followed here by an
    // IPv4 address and port that are all zeros.
    for (int code = 1; code <= 8; ++code)
        cases.push_back({"reply code", ok_choice, reply({5, code, 0, 1, 0, 0, 0, 0, 0, 0}), true});
    // A good reply: the proxy's part succeeds and the missing WebSocket fails the handshake.
    cases.push_back({"success, then no WebSocket", ok_choice, reply({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}), true});

    test::TestRuntime rt;
    // One config is reused for every case, and only its proxy address changes per case.
    ControlClientConfig config;  // local_test off: the proxy needs no address rule
    for (const auto& c : cases) {
        std::string greeting, request;
        ScriptedPeer proxy([&](int fd) {
            // 05 01 00 is a SOCKS5 greeting offering one method, no authentication; the check
            // below expects exactly that.
            greeting = ScriptedPeer::read_exactly(fd, 3);
            if (c.choice.empty()) return;
            ScriptedPeer::write_all(fd, c.choice);
            // Only the no-authentication choice leads the node on to its CONNECT request; every
            // other choice must end the connect right there.
            if (c.choice != ok_choice) return;
            // A CONNECT request is VER CMD RSV ATYP and a length byte, then that many name bytes
            // and a 2-byte port.
            std::string head = ScriptedPeer::read_exactly(fd, 5);
            if (head.size() == 5)
                request = head + ScriptedPeer::read_exactly(fd, static_cast<unsigned char>(head[4]) + 2);
            if (!c.reply.empty()) ScriptedPeer::write_all(fd, c.reply);
            // After a success reply the node goes on to send its WebSocket handshake. It is read
            // so the close comes only after it.
            if (c.reply.size() > 2 && c.reply[1] == 0) ScriptedPeer::read_until(fd, "\r\n\r\n");
        });
        config.proxy = SocketAddress::parse_scoped("127.0.0.1:" + std::to_string(proxy.port()));
        // Port 7777 is never dialled directly; it only travels inside the CONNECT request, as
        // 0x1e61.
        auto r = connect(rt, "ws://127.0.0.1:7777/", config);
        ASSERT_FALSE(r) << c.name;
        if (c.unavailable)
            EXPECT_TRUE(is_unavailable(r.error())) << c.name << ": " << r.error().message();
        else
            EXPECT_FALSE(is_unavailable(r.error())) << c.name << ": the proxy's I/O error passes on unchanged";
        EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3)) << c.name;
        if (c.choice == ok_choice) {
            // The host goes as a domain name, even when it is an IP literal.
            EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x09", 5) + "127.0.0.1" + std::string("\x1e\x61", 2))
                << c.name;
        }
    }
}

TEST(Socks5Proxy, HostNameTravelsToTheProxyAndLongNamesNeverLeave) {
    std::string request;
    ScriptedPeer proxy([&](int fd) {
        ScriptedPeer::read_exactly(fd, 3);
        ScriptedPeer::write_all(fd, std::string("\x05\x00", 2));
        std::string head = ScriptedPeer::read_exactly(fd, 5);
        if (head.size() == 5) request = head + ScriptedPeer::read_exactly(fd, static_cast<unsigned char>(head[4]) + 2);
        // Reply code 5 refuses the connection, so the connect ends right after the request has
        // been captured.
        ScriptedPeer::write_all(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
    });
    ControlClientConfig config;
    config.proxy = SocketAddress::parse_scoped("127.0.0.1:" + std::to_string(proxy.port()));
    test::TestRuntime rt;
    auto r = connect(rt, "wss://Relay.Example.COM/", config);
    ASSERT_FALSE(r);
    // The host goes lowercased. 0x11 is the 17 bytes of "relay.example.com", and 0x01bb is 443,
    // the wss default port.
    EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x11", 5) + "relay.example.com" + std::string("\x01\xbb", 2));

    // A host name over 253 bytes is refused before the proxy is contacted.
    std::string host;
    for (int i = 0; i < 4; ++i) host += std::string(63, 'a' + i) + ".";
    host += "com";  // 4 * 64 + 3 = 259 bytes
    auto long_name = connect(rt, "ws://" + host + "/", config);
    ASSERT_FALSE(long_name);
    EXPECT_TRUE(is_unavailable(long_name.error()));
    // The count is still 1, from the first connect alone: the long name never opened a connection.
    EXPECT_EQ(proxy.accepted(), 1);

    // No proxy listening: the system's error, unchanged.
    config.proxy = SocketAddress::parse_scoped("127.0.0.1:" + std::to_string(test::free_port(SOCK_STREAM)));
    auto refused = connect(rt, "ws://relay.example.com/", config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), asio::error::connection_refused) << refused.error().message();
}

TEST(Socks5Proxy, ControlChannelThroughMicrosocks) {
    const std::string microsocks = "/usr/bin/microsocks";
    if (access(microsocks.c_str(), X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
    if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relay and app need it";
    test::TempDir dir;
    test::JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started());
    const auto proxy_port = test::free_port(SOCK_STREAM);
    auto proxy = std::make_unique<test::Child>(
        std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(proxy_port)},
        std::vector<std::string>{});
    // Waits until microsocks accepts TCP connections on its port, polling for up to 5 s, before
    // the node is pointed at it.
    ASSERT_TRUE(test::wait_until(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(proxy_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        },
        5s));

    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    auto handler = std::make_shared<test::RecordingHandler>();
    // Sends the node's traffic to the relay through the microsocks address.
    ControlClientConfig config =
        control_client_config(true, "127.0.0.1:" + std::to_string(proxy_port), std::nullopt).value();
    ControlTimings timings;
    timings.backoff_initial = 100ms;
    timings.backoff_max = 400ms;
    test::TestRuntime rt;
    auto signalling = Signalling::start(rt.executor(), node, handler, config, timings);
    signalling.set_relays(*link::check_relay_set(node->public_key_hex(), {relay.url()}, true));
    ASSERT_TRUE(test::wait_until([&] { return signalling.live_relays() == 1; })) << relay.log_text();

    // The app's request reaches the node only through the relay that the node reached through
    // microsocks, so a verified reply shows the whole path works.
    auto run = test::run_app(relay.app_url(), node->public_key_hex(), {});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 1u) << run.out;
    EXPECT_TRUE(run.replies[0]["verified"].get<bool>());

    // Without the proxy the node cannot reach the relay at all: its path went through it.
    proxy.reset();
    ASSERT_TRUE(test::wait_until([&] { return relay.closed(1); }));
    EXPECT_TRUE(test::wait_until([&] { return signalling.live_relays() == 0; }));
    // 800 ms is twice backoff_max, so the node has had time to retry. The relay still counts one
    // connect because every retry has to go through the missing proxy.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(relay.connects(), 1u);
}

}  // namespace
}  // namespace vemo::control
