// Supervised mode as the calling app runs it: the real program with its standard input held on
// a pipe and its JSON lines read from standard output; a loopback control relay; the app played
// by nostr-tools; a TURN client of our own relaying datagrams through the node to an echo peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "access/state_file.hpp"
#include "common/bytes.hpp"
#include "link/identity.hpp"
#include "relay_harness.hpp"
#include "supervised_harness.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "turn_test_client.hpp"

namespace vemo::test {
namespace {

using relay::test::RemoteServer;
using relay::test::TurnTestClient;
using relay::test::UdpPeer;

const std::string secret = "supervised-process-test-secret-0123456789";

std::string node_key() { return link::derive_identity(as_bytes(secret))->public_key_hex(); }

// The pairing id computed apart from the node, with Python's hmac and hashlib.
std::optional<std::string> python_pairing_id(const std::string& key) {
    auto python = find_on_path("python3");
    if (!python) return std::nullopt;
    ProcessOptions options;
    options.env = current_environment();
    auto r = run_process({*python, "-c",
                          "import base64, hashlib, hmac, sys\n"
                          "mac = hmac.new(sys.argv[1].encode(), b'vemo-supervised-pairing-v1:' + sys.argv[2].encode(), "
                          "hashlib.sha256).digest()\n"
                          "print(base64.urlsafe_b64encode(mac).rstrip(b'=').decode())",
                          secret, key},
                         options);
    if (r.status != 0) return std::nullopt;
    return r.out.substr(0, r.out.find('\n'));
}

constexpr std::size_t media_bytes = 160;

// One datagram of media_bytes bytes of `fill` through the client's channel 0x4001 to the echo
// peer, and back the same way.
void echo_media(TurnTestClient& client, UdpPeer& echo, std::uint8_t fill) {
    const Bytes media(media_bytes, fill);
    client.send_channel_data(0x4001, media, false);
    auto arrived = echo.receive();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->second, media);
    echo.send_to(arrived->first, arrived->second);
    auto back = client.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin() + 4, back->end()), media);
}

bool peers_available() {
    return find_node() && std::filesystem::exists(source_dir() + "/tests/js/node_modules/nostr-tools");
}

struct Ports {
    std::uint16_t listen = free_port(SOCK_DGRAM, true);
    std::uint16_t relay = free_port_outside(SOCK_DGRAM, false, listen, listen);
};

std::vector<std::string> node_options(const TempDir& dir, const Ports& ports, const std::string& control_relay) {
    const std::string listen = std::to_string(ports.listen);
    const std::string relay = std::to_string(ports.relay);
    return {"--exit-on-stdin-close",
            "--pairing-key",
            app_public_hex(),
            "--state-file",
            dir.file("state.json"),
            "--control-relay",
            control_relay,
            "--bind",
            "127.0.0.1",
            "--listen-port",
            listen,
            "--public-ip",
            "127.0.0.1",
            "--public-udp-port",
            listen,
            "--public-tcp-port",
            listen,
            "--relay-port-map",
            relay + ":" + relay,
            "--max-allocations",
            "4"};
}

std::vector<std::string> node_env() { return {"VEMO_TURN_SECRET=" + secret, "VEMO_LOCAL_TEST=true"}; }

json expected_urls(const Ports& ports) {
    const std::string p = std::to_string(ports.listen);
    return json::array({"turn:127.0.0.1:" + p + "?transport=udp", "turn:127.0.0.1:" + p + "?transport=tcp"});
}

// One control request through the relay as the app makes it; the decrypted reply content.
json app_request(const JsRelay& relay, const std::string& path, const json& body) {
    auto run = run_app(relay.app_url(), node_key(), {"--path=" + path, "--body=" + body.dump(), "--wait-ms=8000"});
    EXPECT_EQ(run.replies.size(), 1u) << run.out << run.err;
    if (run.replies.empty()) return json();
    const json& reply = run.replies[0];
    EXPECT_TRUE(reply["verified"].get<bool>());
    EXPECT_EQ(reply["pubkey"], node_key());
    EXPECT_EQ(reply["p"], app_public_hex());
    return reply["content"];
}

TEST(SupervisedProcess, ReadyCredentialsRelayedTrafficAndStandardInputClose) {
    if (!peers_available()) GTEST_SKIP() << "node and the npm test peers are needed for the relay and the app";
    TempDir dir;
    JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started());
    Ports ports;
    SupervisedNode node(node_options(dir, ports, relay.url()), node_env(), dir.file("node.err"));

    // "ready", with the node URI, the pairing id, the port map and the URLs.
    auto ready = node.next_line(15s);
    ASSERT_TRUE(ready) << read_text_file(dir.file("node.err"));
    auto pairing = python_pairing_id(app_public_hex());
    ASSERT_TRUE(pairing) << "python3 is needed for the independent pairing id";
    const json expected_ready = {
        {"endpoint", "vemo://" + node_key() + "?relay=ws%3A%2F%2F127.0.0.1%3A" + std::to_string(relay.port()) + "%2F"},
        {"event", "ready"},
        {"pairing", *pairing},
        {"relayPortMap", json::array({json::array({ports.relay, ports.relay})})},
        {"urls", expected_urls(ports)},
        {"v", 1}};
    EXPECT_EQ(*ready, expected_ready);
    EXPECT_EQ(node.lines()[0], write_json(expected_ready));  // compact, keys in byte order
    auto status = node.next_line(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(node.lines()[1], R"({"allocations":0,"bytesRelayed":0,"event":"status","lastAllocation":null,"v":1})");
    auto control = node.next_line(15s);
    ASSERT_TRUE(control);
    EXPECT_EQ(*control, (json{{"event", "control"}, {"relays", 1}, {"v", 1}}));

    // The app: a grant for a call, itself as a member, then credentials.
    auto grant = app_request(relay, "/v1/grants", {{"pairing", *pairing}, {"scope", std::string(64, 'c')}});
    ASSERT_EQ(grant["status"], 200) << grant.dump();
    const std::string token = grant["body"]["token"];
    auto devices =
        app_request(relay, "/v1/grants/devices",
                    {{"v", 1}, {"pairing", *pairing}, {"grant", token}, {"add", {app_public_hex()}}, {"revision", 1}});
    ASSERT_EQ(devices["status"], 200) << devices.dump();
    auto credentials = app_request(relay, "/v1/credentials", {{"grant", token}});
    ASSERT_EQ(credentials["status"], 200) << credentials.dump();
    const json& issued = credentials["body"];
    EXPECT_EQ(issued["urls"], expected_urls(ports));
    EXPECT_EQ(issued["node"]["pubkey"], node_key());

    // Media through the supervised relay with those credentials, to an echo peer and back.
    const auto listener = *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen));
    RemoteServer server{listener, listener, {}, {}, {}, 0};
    TurnTestClient client(server, TurnTestClient::Transport::Udp);
    client.set_credentials(issued["username"], issued["credential"]);
    UdpPeer echo("127.0.0.1");
    auto allocation = client.allocate();
    ASSERT_TRUE(allocation);
    ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
    EXPECT_EQ(allocation->address(0x0016)->port, ports.relay);  // XOR-RELAYED-ADDRESS
    auto bound = client.channel_bind(0x4001, echo.address());
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->error_code(), 0);
    ASSERT_NO_FATAL_FAILURE(echo_media(client, echo, 0x5a));

    // A "status" line counts it within five ticks. A loopback client is not an outside one,
    // so there is still no last allocation.
    auto counted = node.next_event("status", 12s);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, (json{{"allocations", 1},
                              {"bytesRelayed", 2 * media_bytes},
                              {"event", "status"},
                              {"lastAllocation", nullptr},
                              {"v", 1}}));

    auto threads = node.thread_names();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "vemo-forwarding"), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), "vemo-parent-lif"), threads.end());

    // The supervisor goes: the node ends at once, with status 0 and nothing more said.
    node.close_stdin();
    EXPECT_EQ(node.wait(3s), 0);
    EXPECT_TRUE(node.output_ended(1s));
    EXPECT_EQ(node.lines().size(), 4u) << node.lines().back();
    EXPECT_EQ(read_text_file(dir.file("node.err")), "");
    EXPECT_TRUE(node.group_gone());

    // The state file is private and holds the one pairing with the app's grant.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    auto saved = decode_access_state(read_text_file(dir.file("state.json")));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->pairs.size(), 1u);
    EXPECT_EQ(saved->pairs[0].id, *pairing);
    EXPECT_EQ(saved->pairs[0].key, app_public_hex());
    ASSERT_EQ(saved->grants.size(), 1u);
    EXPECT_EQ(saved->grants[0].pair, *pairing);
}

TEST(SupervisedProcess, SigtermStopsCleanlyAndARestartKeepsThePairing) {
    TempDir dir;
    Ports ports;
    // Nothing listens on this relay: the node keeps trying, which changes nothing here.
    const std::string dead_relay = "ws://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/";
    std::string pairing, saved_text;
    ino_t inode = 0;
    {
        SupervisedNode node(node_options(dir, ports, dead_relay), node_env(), dir.file("first.err"));
        auto ready = node.next_line(15s);
        ASSERT_TRUE(ready) << read_text_file(dir.file("first.err"));
        pairing = (*ready)["pairing"];
        ASSERT_TRUE(node.next_event("status", 5s));
        node.write_stdin(std::string(100000, 'x'));  // read and ignored
        EXPECT_FALSE(node.wait(300ms));
        node.signal(SIGTERM);
        EXPECT_EQ(node.wait(5s), 0);
        EXPECT_TRUE(node.output_ended(1s));
        EXPECT_EQ(node.lines().size(), 2u);
        EXPECT_EQ(read_text_file(dir.file("first.err")), "");
        EXPECT_TRUE(node.group_gone());
        saved_text = read_text_file(dir.file("state.json"));
        struct stat st {};
        ::stat(dir.file("state.json").c_str(), &st);
        inode = st.st_ino;
    }
    SupervisedNode again(node_options(dir, ports, dead_relay), node_env(), dir.file("second.err"));
    auto ready = again.next_line(15s);
    ASSERT_TRUE(ready) << read_text_file(dir.file("second.err"));
    EXPECT_EQ((*ready)["pairing"], pairing);
    EXPECT_EQ(read_text_file(dir.file("state.json")), saved_text);
    struct stat st {};
    ::stat(dir.file("state.json").c_str(), &st);
    EXPECT_EQ(st.st_ino, inode);  // left in place, not rewritten
    again.close_stdin();
    EXPECT_EQ(again.wait(3s), 0);
}

// True once a UDP socket of this host is bound to the port (seen in /proc/net/udp); bounded.
bool udp_port_bound(std::uint16_t port, std::chrono::milliseconds limit) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::istringstream table(read_text_file("/proc/net/udp"));
        std::string line, slot, local;
        std::getline(table, line);  // the header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            if (fields >> slot >> local && local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// A supervisor that stopped reading: the node's standard output is a one-page pipe that is full
// before the node starts, and nothing reads it until the node has ended.
TEST(SupervisedProcess, AFullStandardOutputNeitherStopsNorHangsTheNode) {
    TempDir dir;
    Ports ports;
    const std::string dead_relay = "ws://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/";
    SupervisedNode node(node_options(dir, ports, dead_relay), node_env(), dir.file("node.err"), StdoutPipe::Full);
    ASSERT_GT(node.filler_lines(), 0u);

    // A TURN client allocates through the node, once its relay listens, and relays to an echo peer.
    ASSERT_TRUE(udp_port_bound(ports.listen, 15s)) << read_text_file(dir.file("node.err"));
    const auto listener = *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen));
    RemoteServer server{listener, listener, {}, {}, {}, 0};
    TurnTestClient client(server, TurnTestClient::Transport::Udp);
    client.set_credentials(relay::test::rest_credential_from_now(secret, 1h));
    auto allocation = client.allocate();
    ASSERT_TRUE(allocation) << read_text_file(dir.file("node.err"));
    ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
    UdpPeer echo("127.0.0.1");
    auto bound = client.channel_bind(0x4001, echo.address());
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->error_code(), 0);
    echo_media(client, echo, 0x5a);

    // Seconds later, well past the time its first line may wait for room, it still runs and relays.
    EXPECT_FALSE(node.wait(3s));
    echo_media(client, echo, 0x5b);

    // SIGTERM ends it promptly, with status 0.
    ASSERT_TRUE(wait_for_signal_handler(node.pid(), SIGTERM, 10s));
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(5s), 0);
    EXPECT_TRUE(node.group_gone());
    EXPECT_EQ(read_text_file(dir.file("node.err")), "");

    // Drained now: the filler first, then only whole lines of the node's, if any.
    EXPECT_TRUE(node.output_ended(1s));
    EXPECT_EQ(node.partial_line(), "");
    const auto& lines = node.lines();
    ASSERT_GE(lines.size(), node.filler_lines());
    for (std::size_t i = 0; i < node.filler_lines(); ++i) EXPECT_EQ(lines[i], stdout_filler_line) << i;
    for (std::size_t i = node.filler_lines(); i < lines.size(); ++i) {
        auto value = json::parse(lines[i], nullptr, false);
        ASSERT_TRUE(value.is_object()) << lines[i];
        EXPECT_EQ(value.value("v", 0), 1) << lines[i];
    }
}

// A supervisor that stops reading for a while and then reads again: the node's standard output is
// a one-page pipe, full before the node starts, that nothing reads for seconds. Once it is read,
// the newest lines of state that could not go out meanwhile come first ("ready", then "status"),
// whole, and new lines flow again.
TEST(SupervisedProcess, ASupervisorThatReadsAgainGetsTheNewestStateAndThenNewLines) {
    TempDir dir;
    Ports ports;
    const std::string dead_relay = "ws://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/";
    SupervisedNode node(node_options(dir, ports, dead_relay), node_env(), dir.file("node.err"), StdoutPipe::Full);
    ASSERT_TRUE(udp_port_bound(ports.listen, 15s)) << read_text_file(dir.file("node.err"));
    // Well past the 2 s a line once waited for room before the writer gave up for good.
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(node.wait(0ms));

    for (std::size_t i = 0; i < node.filler_lines(); ++i) {
        auto filler = node.next_line(5s);
        ASSERT_TRUE(filler) << i;
        EXPECT_EQ(node.lines().back(), stdout_filler_line);
    }
    auto ready = node.next_line(10s);
    ASSERT_TRUE(ready) << read_text_file(dir.file("node.err"));
    EXPECT_EQ((*ready)["event"], "ready");
    EXPECT_EQ((*ready)["urls"], expected_urls(ports));
    auto status = node.next_line(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status,
              json::parse(R"({"allocations":0,"bytesRelayed":0,"event":"status","lastAllocation":null,"v":1})"));

    // A TURN client allocates: the statistics change, and the next comparison writes a new line.
    const auto listener = *SocketAddress::parse("127.0.0.1:" + std::to_string(ports.listen));
    RemoteServer server{listener, listener, {}, {}, {}, 0};
    TurnTestClient client(server, TurnTestClient::Transport::Udp);
    client.set_credentials(relay::test::rest_credential_from_now(secret, 1h));
    auto allocation = client.allocate();
    ASSERT_TRUE(allocation);
    ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
    auto changed = node.next_event("status", 15s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["allocations"], 1);

    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(5s), 0);
    EXPECT_TRUE(node.output_ended(1s));
    EXPECT_EQ(node.partial_line(), "");
}

// Start-up failures after the checks: one stop text, status 1, no line on standard output.
TEST(SupervisedProcess, StartFailuresStopWithTheirTextAndNoLine) {
    TempDir dir;
    Ports ports;
    const std::string dead_relay = "ws://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/";

    // The relay's listener is taken.
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ports.listen);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        SupervisedNode node(node_options(dir, ports, dead_relay), node_env(), dir.file("busy.err"));
        EXPECT_EQ(node.wait(30s), 1);
        ::close(fd);
        EXPECT_TRUE(node.output_ended(1s));
        EXPECT_TRUE(node.lines().empty());
        EXPECT_EQ(read_text_file(dir.file("busy.err")),
                  "Vemo supervised mode stopped: the relay could not open its listener.\n");
    }
    // A state file that others may read.
    {
        write_text_file(dir.file("state.json"), R"({"version":1,"pairs":[],"grants":[]})", 0644);
        SupervisedNode node(node_options(dir, ports, dead_relay), node_env(), dir.file("open.err"));
        EXPECT_EQ(node.wait(30s), 1);
        EXPECT_TRUE(node.output_ended(1s));
        EXPECT_TRUE(node.lines().empty());
        EXPECT_EQ(read_text_file(dir.file("open.err")),
                  "Vemo supervised mode stopped: the state file could not be read or saved.\n");
    }
}

}  // namespace
}  // namespace vemo::test
