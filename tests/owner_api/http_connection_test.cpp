// How the local HTTP server treats connections: the cap of 64, the time limits of a head, a body
// and an idle connection, replies sent before a body is read (and that body never read as a
// request), keep-alive, and worker threads left free while a state-file save waits on the disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "http_fixture.hpp"
#include "support/paths.hpp"

namespace vemo {
namespace {

using namespace test;
using namespace std::chrono_literals;

HttpLimits short_limits() {
    HttpLimits l = relaxed_limits();
    l.head_timeout = 300ms;
    l.idle_timeout = 300ms;
    l.body_timeout = 300ms;
    l.drain_timeout = 300ms;
    return l;
}

// Waits, boundedly, until the server holds exactly n connections.
bool wait_for_connections(const TestServer& server, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
        if (server.limit().in_use() == n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Keep-alive clients that each made one request and then sit idle hold every permit; the owner's
// request still gets through, and the connection idle longest is the one closed for it.
TEST(HttpConnections, IdleConnectionsGiveWayLongestIdleFirst) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->send(http_request("GET", "/style.css")));
        auto reply = clients.back()->read_reply();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200);
    }
    ASSERT_TRUE(wait_for_connections(server, 64));

    // The owner's connections stay open too, so every permit stays held.
    std::vector<std::unique_ptr<RawClient>> owners;
    for (int round = 0; round < 3; ++round) {
        owners.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(owners.back()->send(signed_post("/v1/pairings", "{}", owner_signer(), {}, fixed_now,
                                                    std::string(42, 'n') + std::to_string(round))));
        auto reply = owners.back()->read_reply();
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->status, 200) << reply->body;
        // The longest idle is closed, in the order they went idle.
        EXPECT_TRUE(clients[round]->closed_without_reply()) << round;
    }
    // The others are still served on their connections.
    for (int i = 3; i < 64; i += 20) {
        ASSERT_TRUE(clients[i]->send(http_request("GET", "/style.css")));
        auto reply = clients[i]->read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(server.limit().in_use(), 64u);
}

// 64 slow clients trickle their request heads, and keep doing so; the owner's signed request is
// answered well within its time, again and again.
TEST(HttpConnections, SlowClientsDoNotKeepTheOwnerOut) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock());
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
    }
    ASSERT_TRUE(wait_for_connections(server, 64));
    // Stopped and joined when the test ends, however it ends.
    std::jthread trickle([&](std::stop_token stop) {
        // One byte from each every 50 ms, for at most 10 s; a displaced one comes back as new.
        for (int tick = 0; tick < 200 && !stop.stop_requested(); ++tick) {
            for (auto& c : slow)
                if (!c->send("x")) {
                    c = std::make_unique<RawClient>(server.port());
                    c->send("GET / HTTP/1.1\r\n");
                }
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int round = 0; round < 5; ++round) {
        auto started = std::chrono::steady_clock::now();
        RawClient owner(server.port());
        ASSERT_TRUE(owner.send(signed_post("/v1/pairings", "{}", owner_signer(), {}, fixed_now,
                                           std::string(42, 's') + std::to_string(round))));
        auto reply = owner.read_reply(2000ms);
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}

TEST(HttpConnections, StalledBodyIsAnswered408AndClosed) {
    TestServer server(make_store({.public_relaying = true}), short_limits(), fixed_clock());
    for (const std::string path : {"/v1/public/credentials", "/v1/pairings/list"}) {
        SCOPED_TRACE(path);
        std::string head = path == "/v1/pairings/list"
                               ? signed_post(path, "{}", owner_signer())
                               : http_request("POST", path, {"content-type: application/json"}, "{}");
        // Declare 10 bytes more than are sent.
        head.replace(head.find("content-length: 2"), 17, "content-length: 12");
        // Connected only once the request is made: the head's time limit runs from the accept.
        RawClient client(server.port());
        ASSERT_TRUE(client.send(head));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 408);
        EXPECT_EQ(reply->body, error_body("Request timed out."));
        expect_header_order(*reply, path == "/v1/public/credentials"
                                        ? std::vector<std::string>{"access-control-allow-origin"}
                                        : std::vector<std::string>{});
        EXPECT_EQ(*reply->header("connection"), "close");
        EXPECT_TRUE(client.read_until_closed().empty());
    }
}

TEST(HttpConnections, StalledBodyAtTheRealFiveSecondLimit) {
    HttpLimits limits = relaxed_limits();
    limits.body_timeout = HttpLimits{}.body_timeout;
    ASSERT_EQ(limits.body_timeout, 5000ms);
    TestServer server(make_store({.public_relaying = true}), limits, fixed_clock());
    RawClient client(server.port());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        client.send("POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                    "content-length: 7\r\n\r\n{\"v\""));
    auto reply = client.read_reply(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    // The deadline cannot pass early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

TEST(HttpConnections, HeadAndIdleLimits) {
    TestServer server(make_store(), short_limits(), fixed_clock());
    {
        // Part of a head, then nothing: 408 and closed.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: x\r\n"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 408);
        EXPECT_EQ(reply->body, error_body("Request timed out."));
        expect_header_order(*reply);
        EXPECT_TRUE(client.read_until_closed().empty());
    }
    {
        // A head sent a byte at a time still has one deadline for the whole head.
        RawClient client(server.port());
        std::string head = http_request("GET", "/");
        bool closed_early = false;
        for (std::size_t i = 0; i + 2 < head.size() && i < 40; ++i) {
            if (!client.send(head.substr(i, 1))) {
                closed_early = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        auto reply = client.read_reply();
        EXPECT_TRUE(closed_early || (reply && reply->status == 408));
    }
    {
        // A connection that never sends anything is closed without a reply.
        RawClient client(server.port());
        EXPECT_TRUE(client.closed_without_reply());
    }
    {
        // After a reply, an idle kept-alive connection is closed without a reply.
        RawClient client(server.port());
        ASSERT_TRUE(client.send(http_request("GET", "/")));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_FALSE(reply->header("connection"));
        EXPECT_TRUE(client.closed_without_reply());
    }
    EXPECT_TRUE(wait_for_connections(server, 0));
}

// A body the server refused before reading it must never be read as the next request.
TEST(HttpConnections, EarlyRefusalsCloseWithoutReadingTheBody) {
    TestServer server(make_store({.public_relaying = true}), relaxed_limits(), fixed_clock());
    const std::string smuggled = http_request("GET", "/style.css");
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"415", "POST /v1/pairings/list HTTP/1.1\r\nhost: x\r\ncontent-type: text/plain\r\n", 415},
        {"401", "POST /v1/pairings/list HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n", 401},
        {"413", "POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n", 413},
        {"404", "POST /elsewhere HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        std::string body = smuggled + std::string(300 - smuggled.size(), ' ');
        ASSERT_TRUE(client.send(c.head + "content-length: 300\r\n\r\n" + body));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(*reply->header("connection"), "close");
        EXPECT_TRUE(client.read_until_closed().empty());
    }
}

TEST(HttpConnections, LargeUnreadBodyStillLetsTheClientReadTheReply) {
    TestServer server(make_store({.public_relaying = true}), relaxed_limits(), fixed_clock());
    RawClient client(server.port());
    // Declared far over the limit, and sent on anyway.
    ASSERT_TRUE(
        client.send("POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                    "content-length: 100000\r\n\r\n"));
    std::string chunk(16384, 'x');
    for (int i = 0; i < 4; ++i)
        if (!client.send(chunk)) break;
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, error_body("Request too large."));
}

// The body limit counts data bytes only; the framing around them (a chunk's extension, the
// trailer) must not make the server take in bytes without end until the body deadline.
TEST(HttpConnections, EndlessChunkFramingIsRefusedWithoutWaitingForTheDeadline) {
    HttpLimits limits = relaxed_limits();
    limits.body_timeout = 60s;  // far beyond the client's patience below
    TestServer server(make_store({.public_relaying = true}), limits, fixed_clock());
    const std::string head =
        "POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string start;  // then 'x' without end
    };
    for (const Case& c : {Case{"chunk extension", "7;ext="}, Case{"trailer", "7\r\n{\"v\":1}\r\n0\r\nx-trailer: "}}) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.send(head + c.start));
        // 8 MiB, or until the server stops taking them.
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 128; ++i)
            if (!client.send(chunk)) break;
        auto reply = client.read_reply(20s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, error_body("Request too large."));
    }
}

// Sends `head` and then `body` cut at `cuts`, pausing after each piece so that the server most
// likely reads each one on its own, and then `after` right behind the body.
void send_in_pieces(RawClient& client, const std::string& head, const std::string& body,
                    const std::vector<std::size_t>& cuts, const std::string& after) {
    std::size_t from = 0;
    std::string piece = head;
    for (std::size_t cut : cuts) {
        ASSERT_TRUE(client.send(piece + body.substr(from, cut - from)));
        std::this_thread::sleep_for(15ms);
        piece.clear();
        from = cut;
    }
    ASSERT_TRUE(client.send(piece + body.substr(from) + after));
}

// Every cut into two pieces, the last chunk's size line alone and then its blank line a byte at
// a time, and every byte alone.
std::vector<std::vector<std::size_t>> cuts_of(const std::string& body) {
    std::vector<std::vector<std::size_t>> cuts = {{3, 4}};
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) {
        cuts.push_back({i});
        every.push_back(i);
    }
    cuts.push_back(every);
    return cuts;
}

// A chunked body is the same body however its bytes arrive: the reply is the one to the body
// sent in one piece, and the connection goes on with the request sent behind it. A body that
// begins with its last chunk, read as "0\r\n" and then one more byte, once aborted the process.
TEST(HttpConnections, ChunkedBodyCutAnywhereIsReadAsOne) {
    TestServer server(make_store({.public_relaying = true}), relaxed_limits(), fixed_clock());
    const std::string head =
        "POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n";
    const std::string next = http_request("GET", "/style.css");
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty", "0\r\n\r\n", 400},
        {"empty with a trailer", "0\r\nx-t: 1\r\n\r\n", 400},
        {"two chunks", "3;x=y\r\n{\"v\r\n4\r\n\":1}\r\n0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        for (const auto& cuts : cuts_of(c.body)) {
            SCOPED_TRACE(std::string(c.name) + ", pieces: " + std::to_string(cuts.size() + 1) + ", first cut " +
                         std::to_string(cuts.front()));
            {
                // The public route's rate windows would refuse these many requests.
                auto store = server.state().store.lock();
                (*store)->public_windows.clear();
                (*store)->public_window_end = 0;
            }
            RawClient client(server.port());
            send_in_pieces(client, head, c.body, cuts, next);
            auto reply = client.read_reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status) << reply->body;
            if (c.status == 400) {
                EXPECT_EQ(reply->body, error_body("Invalid request."));
            } else {
                EXPECT_TRUE(parse_json(reply->body)) << reply->body;
            }
            auto after = client.read_reply();
            ASSERT_TRUE(after);
            EXPECT_EQ(after->body, test_style);
        }
    }
}

// The signed routes read their body the same way.
TEST(HttpConnections, SignedRouteReadsAChunkedBodyCutAfterItsLastChunk) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock());
    auto chunked = [](std::string request) {
        return request.replace(request.find("content-length: 0\r\n"), 19, "transfer-encoding: chunked\r\n");
    };
    const std::string path = "/v1/pairings/list";
    auto whole = exchange(server.port(), chunked(signed_post(path, "", owner_signer())) + "0\r\n\r\n");
    ASSERT_TRUE(whole);
    const std::string head = chunked(signed_post(path, "", owner_signer(), {}, fixed_now, std::string(42, 'c') + "1"));
    RawClient client(server.port());
    send_in_pieces(client, head, "0\r\n\r\n", {3, 4}, "");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, whole->status);
    EXPECT_EQ(reply->body, whole->body);
}

TEST(HttpConnections, KeepAlivePipeliningContinueAndMalformedHeads) {
    TestServer server(make_store({.public_relaying = true}), relaxed_limits(), fixed_clock());
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(http_request("GET", "/style.css") + http_request("GET", "/app.mjs") +
                                http_request("GET", "/v1/status")));
        EXPECT_EQ(client.read_reply()->body, test_style);
        EXPECT_EQ(client.read_reply()->body, test_script);
        EXPECT_EQ(client.read_reply()->status, 200);
    }
    {
        // The largest heads, each with its body, sent back to back in one write: the unparsed
        // bytes buffered at once reach the connection's cap without passing it.
        RawClient client(server.port());
        const std::string pad(16000, 'p');
        std::string request = http_request("POST", "/v1/public/credentials",
                                           {"content-type: application/json", "x-pad: " + pad}, R"({"v":1})");
        ASSERT_LT(request.size(), 16384u);
        ASSERT_TRUE(client.send(request + request + request));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read_reply()->status, 200) << i;
    }
    {
        // A body read in full keeps the connection.
        RawClient client(server.port());
        std::string request =
            http_request("POST", "/v1/public/credentials", {"content-type: application/json"}, R"({"v":1})");
        ASSERT_TRUE(client.send(request + http_request("GET", "/style.css")));
        EXPECT_EQ(client.read_reply()->status, 200);
        EXPECT_EQ(client.read_reply()->body, test_style);
    }
    {
        RawClient client(server.port());
        ASSERT_TRUE(
            client.send("POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                        "expect: 100-continue\r\ncontent-length: 7\r\n\r\n"));
        auto interim = client.read_reply();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(client.send(R"({"v":1})"));
        EXPECT_EQ(client.read_reply()->status, 200);
    }
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost x\r\n\r\n"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, error_body("Invalid request."));
        expect_header_order(*reply);
        EXPECT_TRUE(client.read_until_closed().empty());
    }
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
    }
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET /style.css HTTP/1.0\r\n\r\n"));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(client.read_until_closed().empty());
    }
}

// While a state-file save waits on the disk it holds the store's lock on a blocking thread; the
// worker threads go on serving other connections, and the change is answered only once saved.
TEST(HttpConnections, WorkersServeOthersWhileASaveWaits) {
    TempDir dir;
    auto gate = std::make_shared<SaveGate>();
    TestServer server(make_store({.state_path = dir.file("pairings.json"), .random = SaveGate::source(gate)}),
                      relaxed_limits(), fixed_clock());
    gate->arm();

    RawClient saver(server.port());
    ASSERT_TRUE(
        saver.send(signed_post("/v1/pairings/remove", R"({"id":")" + std::string(43, 'R') + R"("})", owner_signer())));
    ASSERT_TRUE(gate->wait_entered());

    // Requests that need the store wait for it without holding a worker...
    RawClient waiting1(server.port()), waiting2(server.port()), waiting3(server.port());
    ASSERT_TRUE(waiting1.send(http_request("GET", "/v1/status")));
    ASSERT_TRUE(waiting2.send(http_request("GET", "/v1/status")));
    ASSERT_TRUE(waiting3.send(http_request("GET", "/", {"origin: " + std::string(allowed_origin)})));
    // ...so the page is still served, many times over.
    for (int i = 0; i < 8; ++i) {
        auto page = exchange(server.port(), http_request("GET", "/style.css"));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    EXPECT_FALSE(saver.read_reply(100ms));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pairings.json")));

    gate->release();
    auto removed = saver.read_reply();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->body, R"({"removed":true})");
    EXPECT_TRUE(std::filesystem::exists(dir.file("pairings.json")));
    EXPECT_EQ(waiting1.read_reply()->status, 200);
    EXPECT_EQ(waiting2.read_reply()->status, 200);
    EXPECT_EQ(waiting3.read_reply()->status, 200);
}

}  // namespace
}  // namespace vemo
