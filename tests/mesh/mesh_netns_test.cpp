// Private nodes in network namespaces: each node runs as vemo-node in its own namespace with
// dnsmasq as its private resolver; the test hands each node its peers through the signed
// "/v1/peers" route, and TURN clients in two namespaces reach each other through their nodes,
// the encrypted link and the other node; also while one node's peer is killed and restarted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include <filesystem>
#include <thread>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/turn_credential.hpp"
#include "handshake_flood.hpp"
#include "link/advert.hpp"
#include "link/identity.hpp"
#include "netns_rig.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "test_signer.hpp"
#include "turn_test_client.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using relay::test::RemoteServer;
using relay::test::TurnTestClient;
using test::HandshakeFlood;
using test::in_namespace;
using test::NetnsRig;

constexpr const char* dnsmasq = "/usr/sbin/dnsmasq";
constexpr std::uint16_t http_port = 3744;
constexpr std::uint16_t turn_port = 3478;

// The entries of /proc/PID/<what> ("fd": descriptors, "task": threads); -1 when unreadable.
int proc_entries(pid_t pid, const std::string& what) {
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

std::string secret_of(int i) { return std::string(40, static_cast<char>('a' + i)); }
std::string name_of(int i) { return "n" + std::to_string(i) + ".peers.test"; }

// One node of the mesh: its namespace, dnsmasq, and the vemo-node process.
struct MeshNode {
    int index = 0;
    test::NetnsNode net;
    link::NodeIdentity identity = link::derive_identity(as_bytes(secret_of(0))).value();
    std::string pairing;  // the device's pairing id on this node
    std::string state_file;
    std::unique_ptr<vemo::test::Child> resolver;
    std::unique_ptr<vemo::test::Child> process;
    std::uint64_t revision = 0;
    std::vector<std::string> extra_env;

    link::PeerAdvert advert() const {
        auto address = link::parse_socket_address_v6("[" + net.v6 + "]:3745").value();
        return link::build_peer_advert(identity, address, name_of(index), now_unix()).value();
    }
};

class MeshNetns : public ::testing::Test {
protected:
    // Called for each node after its namespace exists and before its process starts.
    std::function<void(MeshNode&)> before_launch;

    // Starts `count` nodes; `bare_hosts` more namespaces join the hub without a node.
    void start(int count, int bare_hosts = 0) {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (access(dnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        rig.emplace(count + bare_hosts);
        if (!rig->usable()) GTEST_SKIP() << "cannot make network namespaces: " << rig->why();
        for (int i = 1; i <= count; ++i) {
            MeshNode n;
            n.index = i;
            n.net = rig->node(i);
            n.identity = link::derive_identity(as_bytes(secret_of(i))).value();
            n.pairing = random_token().value();
            n.state_file = dir.file("state-" + std::to_string(i) + ".json");
            json pairs = json::array({json{{"id", n.pairing}, {"key", device.pubkey()}, {"createdAt", now_unix()}}});
            vemo::test::write_text_file(n.state_file,
                                        write_json(json{{"version", 1}, {"pairs", pairs}, {"grants", json::array()}}));
            nodes.push_back(std::move(n));
        }
        for (auto& n : nodes) {
            std::vector<std::string> argv = {test::ip_program,
                                             "netns",
                                             "exec",
                                             n.net.ns,
                                             dnsmasq,
                                             "--keep-in-foreground",
                                             "--conf-file=/dev/null",
                                             "--no-resolv",
                                             "--no-hosts",
                                             "--bind-interfaces",
                                             "--listen-address=127.0.0.1",
                                             "--port=53",
                                             "--pid-file=",
                                             "--user=root",
                                             "--local=/peers.test/"};
            for (const auto& m : nodes) argv.push_back("--host-record=" + name_of(m.index) + "," + m.net.v6);
            n.resolver = std::make_unique<vemo::test::Child>(argv, std::vector<std::string>{});
            if (before_launch) before_launch(n);
            launch(n);
        }
        for (auto& n : nodes) wait_ready(n);
    }

    void launch(MeshNode& n) {
        std::vector<std::string> env = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",     "VEMO_TURN_SECRET=" + secret_of(n.index),
            "VEMO_PEER_INTERFACE=" + n.net.interface, "VEMO_PEER_NAME=" + name_of(n.index),
            "VEMO_PEER_RESOLVER=127.0.0.1:53",        "VEMO_PEER_ZONE=peers.test",
            "VEMO_PUBLIC_URL=" + endpoint(n),         "VEMO_OWNER_KEYS=" + owner.pubkey(),
            "VEMO_STATE_FILE=" + n.state_file,
        };
        env.insert(env.end(), n.extra_env.begin(), n.extra_env.end());
        n.process = std::make_unique<vemo::test::Child>(
            std::vector<std::string>{test::ip_program, "netns", "exec", n.net.ns,
                                     vemo::test::program_path("vemo-node")},
            env, dir.file("out-" + std::to_string(n.index)), dir.file("err-" + std::to_string(n.index)));
    }

    static std::string endpoint(const MeshNode& n) { return "https://n" + std::to_string(n.index) + ".example"; }

    std::optional<vemo::test::RawReply> get(const MeshNode& n, std::string_view path) {
        return in_namespace(n.net.ns, [&] { return vemo::test::fetch(http_port, "GET", path); });
    }

    void wait_ready(MeshNode& n) {
        std::string status;
        for (int i = 0; i < 200 && status.find("\"ready\":true") == std::string::npos; ++i) {
            if (auto r = get(n, "/v1/status")) status = r->body;
            if (status.find("\"ready\":true") == std::string::npos) std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(status.find("\"ready\":true"), std::string::npos)
            << status << vemo::test::read_text_file(dir.file("err-" + std::to_string(n.index)));
    }

    // A signed POST; the status and the parsed body.
    std::pair<int, json> post(MeshNode& n, const vemo::test::TestSigner& signer, const std::string& path,
                              const json& body) {
        std::string text = write_json(body);
        auto draft = vemo::test::AuthDraft::request(endpoint(n) + path, text, now_unix(), random_token().value());
        draft.tags.push_back({"aud", n.identity.public_key_hex()});
        auto header = "authorization: " + vemo::test::auth_header(signer, draft);
        auto reply = in_namespace(n.net.ns, [&] {
            std::optional<vemo::test::RawReply> out;
            try {
                vemo::test::RawClient client(http_port);
                if (client.send(
                        vemo::test::http_request("POST", path, {header, "content-type: application/json"}, text)))
                    out = client.read_reply(std::chrono::seconds(25));
            } catch (const std::exception&) {}
            return out;
        });
        if (!reply) return {0, json()};
        auto parsed = parse_json(reply->body);
        return {reply->status, parsed ? *parsed : json(reply->body)};
    }

    // POST /v1/peers as the paired device; the reply's body.
    std::optional<json> post_peers(MeshNode& n, const std::vector<const MeshNode*>& peers) {
        json events = json::array();
        for (const auto* p : peers) events.push_back(link::event_to_json(p->advert().event));
        json body = {{"pairing", n.pairing},
                     {"scope", std::string(64, 'a')},
                     {"device", std::string(64, 'b')},
                     {"peers", events},
                     {"revision", ++n.revision}};
        std::string text = write_json(body);
        auto draft =
            vemo::test::AuthDraft::request(endpoint(n) + "/v1/peers", text, now_unix(), random_token().value());
        draft.tags.push_back({"aud", n.identity.public_key_hex()});
        auto header = "authorization: " + vemo::test::auth_header(device, draft);
        auto reply = in_namespace(n.net.ns, [&] {
            return vemo::test::fetch(http_port, "POST", "/v1/peers", {header, "content-type: application/json"}, text);
        });
        EXPECT_TRUE(reply) << "no reply from /v1/peers";
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->status, 200) << reply->body;
        auto parsed = parse_json(reply->body);
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    // Re-sends the same peers until the node reports `want` connected peers (bounded).
    std::uint64_t wait_connected(MeshNode& n, const std::vector<const MeshNode*>& peers, std::uint64_t want,
                                 std::chrono::seconds limit = 20s) {
        std::uint64_t seen = 0;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto reply = post_peers(n, peers);
            if (reply && reply->contains("connectedPeers")) seen = (*reply)["connectedPeers"].get<std::uint64_t>();
            if (seen == want) break;
            std::this_thread::sleep_for(250ms);
        }
        return seen;
    }

    // A TURN client in the node's namespace with an allocation on its node.
    struct Caller {
        std::unique_ptr<TurnTestClient> client;
        SocketAddress relayed;
    };
    Caller allocate(const MeshNode& n) {
        return in_namespace(n.net.ns, [&] {
            RemoteServer server{*SocketAddress::parse(n.net.v4 + ":" + std::to_string(turn_port)),
                                *SocketAddress::parse(n.net.v4 + ":" + std::to_string(turn_port)),
                                {},
                                {},
                                {},
                                0};
            Caller c;
            c.client = std::make_unique<TurnTestClient>(server, TurnTestClient::Transport::Udp, n.net.v4);
            std::string username = std::to_string(now_unix() + 300) + ":" + std::string(24, 'c');
            c.client->set_credentials(username, turn_password(as_bytes(secret_of(n.index)), username));
            auto allocation = c.client->allocate();
            if (!allocation || allocation->error_code() != 0) throw std::runtime_error("allocation refused");
            c.relayed = allocation->address(0x0016).value();
            return c;
        });
    }

    // Sends from one caller to the other's relayed address until a Data indication arrives.
    std::optional<Bytes> relay_once(Caller& from, Caller& to, const Bytes& data) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            from.client->send_indication(to.relayed, data);
            if (auto m = to.client->receive_message(10)) {
                if (m->type == 0x0017) {  // Data indication
                    if (auto d = m->find(0x0013)) return d->value;
                }
            }
        }
        return std::nullopt;
    }

    // Each node learns the other; the link comes up on both sides.
    void link_pair(MeshNode& a, MeshNode& b) {
        post_peers(a, {&b});
        post_peers(b, {&a});
        ASSERT_EQ(wait_connected(a, {&b}, 1), 1u) << vemo::test::read_text_file(dir.file("err-1"));
        ASSERT_EQ(wait_connected(b, {&a}, 1), 1u);
    }

    // A restarted node learns its peer again, and the link re-forms on both sides.
    void relink(MeshNode& restarted, MeshNode& peer, const std::string& what) {
        launch(restarted);
        wait_ready(restarted);
        ASSERT_FALSE(HasFatalFailure()) << what;
        restarted.revision = 0;
        post_peers(restarted, {&peer});
        ASSERT_EQ(wait_connected(restarted, {&peer}, 1), 1u) << what;
        ASSERT_EQ(wait_connected(peer, {&restarted}, 1), 1u) << what;
    }

    // A call: each side permits the other, then a datagram crosses each way whole (the answer
    // larger, filled with fill + 0x20). `what` names the call in failures.
    void call_both_ways(Caller& caller, Caller& callee, std::uint8_t fill, const std::string& what) {
        ASSERT_EQ(caller.client->create_permission({callee.relayed})->error_code(), 0) << what;
        ASSERT_EQ(callee.client->create_permission({caller.relayed})->error_code(), 0) << what;
        const Bytes there(200, fill);
        auto got = relay_once(caller, callee, there);
        ASSERT_TRUE(got) << what << ": nothing crossed from the caller to the callee";
        EXPECT_EQ(*got, there) << what;
        const Bytes back(1200, static_cast<std::uint8_t>(fill + 0x20));
        auto answer = relay_once(callee, caller, back);
        ASSERT_TRUE(answer) << what << ": nothing crossed back";
        EXPECT_EQ(*answer, back) << what;
    }

    vemo::test::TempDir dir;
    vemo::test::TestSigner owner{0x21};
    vemo::test::TestSigner device{0x22};
    std::optional<NetnsRig> rig;
    std::vector<MeshNode> nodes;

    void TearDown() override {
        for (auto& n : nodes) {
            n.process.reset();
            n.resolver.reset();
        }
    }
};

TEST_F(MeshNetns, TwoNodesLinkAndCarryACall) {
    start(2);
    MeshNode& a = nodes[0];
    MeshNode& b = nodes[1];
    link_pair(a, b);
    ASSERT_FALSE(HasFatalFailure());

    auto caller = allocate(a);
    auto callee = allocate(b);
    call_both_ways(caller, callee, 0x41, "a to b");
    ASSERT_FALSE(HasFatalFailure());

    // b is killed: a's link goes down. b starts again, learns its peer, and the link re-forms.
    b.process.reset();
    EXPECT_EQ(wait_connected(a, {&b}, 0), 0u);
    relink(b, a, "after the restart");
}

// The peer is killed (SIGKILL) and started again, round after round: each time the link re-forms
// and a call crosses it both ways, while the surviving node runs on, its caller keeps its
// allocation, and it ends with no more descriptors or threads than after the first call, give or
// take a few.
TEST_F(MeshNetns, PeerKilledAndRestartedRoundAfterRound) {
    start(2);
    MeshNode& a = nodes[0];
    MeshNode& b = nodes[1];
    link_pair(a, b);
    ASSERT_FALSE(HasFatalFailure());
    const pid_t survivor = a.process->pid();
    ASSERT_EQ(vemo::test::read_text_file("/proc/" + std::to_string(survivor) + "/comm"), "vemo-node\n");

    auto caller = allocate(a);
    const auto call = [&](int round) {
        auto callee = allocate(b);
        call_both_ways(caller, callee, static_cast<std::uint8_t>(0x41 + round), "round " + std::to_string(round));
    };
    call(0);
    ASSERT_FALSE(HasFatalFailure());
    const int descriptors = proc_entries(survivor, "fd");
    const int threads = proc_entries(survivor, "task");
    ASSERT_GT(descriptors, 0);
    ASSERT_GT(threads, 0);

    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        b.process->signal(SIGKILL);
        ASSERT_TRUE(b.process->wait(5s).has_value()) << round;
        EXPECT_EQ(b.process->term_signal(), SIGKILL) << round;
        ASSERT_EQ(wait_connected(a, {&b}, 0), 0u) << round;
        relink(b, a, "round " + std::to_string(round));
        ASSERT_FALSE(HasFatalFailure()) << round;
        call(round);
        ASSERT_FALSE(HasFatalFailure()) << round;
        ASSERT_TRUE(a.process->running()) << round << vemo::test::read_text_file(dir.file("err-1"));
    }
    EXPECT_LE(proc_entries(survivor, "fd"), descriptors + 6) << "descriptors after the first call: " << descriptors;
    EXPECT_LE(proc_entries(survivor, "task"), threads + 2) << "threads after the first call: " << threads;
}

// The owner pairs the app with the node through the owner API: the node brings its control
// channel up on its relay (a relay in the node's namespace), stores its node URI as the
// endpoint the app gets, and the pairing then carries the app's peer routes.
TEST_F(MeshNetns, PairingThroughTheOwnerApiStoresTheNodeUri) {
    auto node_js = vemo::test::find_node();
    if (!node_js) GTEST_SKIP() << "Node.js is not installed (the relay in this test)";
    // The JavaScript relay of the control tests, run inside the node's namespace.
    std::vector<std::unique_ptr<vemo::test::Child>> relays;
    std::uint16_t relay_port = 0;
    before_launch = [&](MeshNode& n) {
        const std::string log = dir.file("relay-" + std::to_string(n.index) + ".log");
        relays.push_back(std::make_unique<vemo::test::Child>(
            std::vector<std::string>{test::ip_program, "netns", "exec", n.net.ns, *node_js,
                                     vemo::test::source_dir() + "/tests/js/control/relay.mjs"},
            vemo::test::current_environment(), log));
        for (int i = 0; i < 300 && relay_port == 0; ++i) {
            auto text = vemo::test::read_text_file(log);
            auto line = text.substr(0, text.find('\n'));
            if (auto parsed = parse_json(line); parsed && parsed->contains("port"))
                relay_port = (*parsed)["port"].get<std::uint16_t>();
            else
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(relay_port, 0) << "the relay did not start";
        n.extra_env = {"VEMO_LOCAL_TEST=true",
                       "VEMO_CONTROL_RELAYS=[\"ws://127.0.0.1:" + std::to_string(relay_port) + "/\"]"};
    };
    start(1);
    MeshNode& a = nodes[0];
    auto [status, pairing] = post(a, owner, "/v1/pairings", json::object());
    ASSERT_EQ(status, 200) << pairing.dump() << vemo::test::read_text_file(dir.file("err-1"));
    std::string url = pairing["url"];
    auto fragment = url.substr(url.find("#vemo=") + 6);
    auto offer = parse_json(as_text(base64_decode(fragment, Base64::UrlSafe).value())).value();
    auto [claim_status, claim] = post(a, device, "/v1/pairings/claim", json{{"code", offer["code"]}});
    ASSERT_EQ(claim_status, 200) << claim.dump();
    const std::string uri = claim["endpoint"];
    EXPECT_EQ(uri.rfind("vemo://" + a.identity.public_key_hex(), 0), 0u) << uri;
    EXPECT_NE(uri.find("relay="), std::string::npos) << uri;
    EXPECT_NE(uri.find(std::to_string(relay_port)), std::string::npos) << uri;
    EXPECT_NE(vemo::test::read_text_file(a.state_file).find(uri), std::string::npos);

    a.pairing = claim["id"];
    auto peers = post_peers(a, {});
    ASSERT_TRUE(peers);
    EXPECT_EQ((*peers)["ok"], true);
}

// One host holds sixteen silent connections open to a node's peer port, reopening each as soon
// as the node closes it; a peer node still links to that node meanwhile, about as fast as
// without the flood. The node lets that host hold four handshakes at a time and closes the rest.
TEST_F(MeshNetns, PeerLinksWhileOneHostHoldsHandshakesOpen) {
    start(2, 1);
    MeshNode& a = nodes[0];
    MeshNode& b = nodes[1];
    const bool a_accepts = a.identity.public_key_hex() > b.identity.public_key_hex();
    MeshNode& acceptor = a_accepts ? a : b;
    MeshNode& dialer = a_accepts ? b : a;

    // Both learn each other; the time until the dialer reports the link, within 20 s. Polled
    // every 50 ms for the first second, then every 250 ms, to stay within the owner API's
    // 120 requests a minute.
    const auto time_to_link = [&]() -> std::optional<std::chrono::milliseconds> {
        const auto started = std::chrono::steady_clock::now();
        post_peers(acceptor, {&dialer});
        for (auto elapsed = 0ms; elapsed < 20s;) {
            auto reply = post_peers(dialer, {&acceptor});
            elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (reply && reply->value("connectedPeers", 0u) == 1u) return elapsed;
            std::this_thread::sleep_for(elapsed < 1s ? 50ms : 250ms);
        }
        return std::nullopt;
    };
    const auto unlink = [&] {
        post_peers(acceptor, {});
        post_peers(dialer, {});
        ASSERT_EQ(wait_connected(acceptor, {}, 0), 0u);
        ASSERT_EQ(wait_connected(dialer, {}, 0), 0u);
    };

    auto quiet = time_to_link();
    ASSERT_TRUE(quiet) << "no link without the flood";
    unlink();
    ASSERT_FALSE(HasFatalFailure());

    const auto target = asio::ip::tcp::endpoint(asio::ip::make_address_v6(acceptor.net.v6), 3745);
    HandshakeFlood flood(rig->node(3).ns, target, 16);
    // The flood is under way: each of its sixteen connections has been opened.
    for (int i = 0; i < 500 && flood.opened() < 16; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.opened(), 16u) << "the flood did not start";
    std::this_thread::sleep_for(1s);

    auto flooded = time_to_link();
    EXPECT_TRUE(flooded) << "the peer could not link within 20 s while one host held the handshakes";
    EXPECT_EQ(wait_connected(acceptor, {&dialer}, 1), 1u);
    // The link stays up through the flood.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(wait_connected(dialer, {&acceptor}, 1, 1s), 1u);
    flood.stop();
    std::printf(
        "[ figures  ] link formed in %lld ms without the flood, %s with it; the flooding host's "
        "connections: %llu held for the handshake time, %llu refused at once\n",
        static_cast<long long>(quiet->count()), flooded ? (std::to_string(flooded->count()) + " ms").c_str() : "never",
        static_cast<unsigned long long>(flood.held_to_the_end()), static_cast<unsigned long long>(flood.refused()));
    ASSERT_TRUE(acceptor.process->running()) << vemo::test::read_text_file(dir.file("err-1"));
}

TEST_F(MeshNetns, ThreeNodesLinkPairwise) {
    start(3);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::vector<const MeshNode*> others;
        for (std::size_t j = 0; j < nodes.size(); ++j)
            if (j != i) others.push_back(&nodes[j]);
        post_peers(nodes[i], others);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::vector<const MeshNode*> others;
        for (std::size_t j = 0; j < nodes.size(); ++j)
            if (j != i) others.push_back(&nodes[j]);
        EXPECT_EQ(wait_connected(nodes[i], others, 2), 2u) << i;
    }
    // A call between the first and the third node.
    auto caller = allocate(nodes[0]);
    auto callee = allocate(nodes[2]);
    ASSERT_EQ(caller.client->create_permission({callee.relayed})->error_code(), 0);
    ASSERT_EQ(callee.client->create_permission({caller.relayed})->error_code(), 0);
    auto got = relay_once(caller, callee, Bytes(100, 0x43));
    ASSERT_TRUE(got);
}

}  // namespace
}  // namespace vemo::mesh
