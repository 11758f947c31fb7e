// The local HTTP server's routes over real connections: every status and sentence, the fixed
// headers in their order on every reply, origins and cross-origin headers.
#include <gtest/gtest.h>

#include <sstream>

#include "access/routes.hpp"
#include "common/base64.hpp"
#include "http_fixture.hpp"
#include "support/paths.hpp"

namespace vemo {
namespace {

using namespace test;

// One row of a route table. name labels failures through SCOPED_TRACE, request is the raw text
// sent, and extra lists header names, in order, that expect_header_order must find besides the
// fixed headers.
struct RouteCase {
    const char* name;
    std::string request;
    int status;
    std::string body;                // exact body; empty: not compared
    std::vector<std::string> extra;  // header names between the fixed ones and the framing
};

// Each case gets its own exchange on the server's port. Because ASSERT_TRUE returns from this void
// function, one failed exchange ends the remaining cases of the table. A case with an empty body
// string checks only status and header order, which lets the cross-origin rows skip long page
// bodies.
void run_cases(TestServer& server, const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = exchange(server.port(), c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply->body, c.body);
        }
        expect_header_order(*reply, c.extra);
    }
}

// Shared by many rows, and by the HEAD check below, which compares content-length with its size.
const std::string not_found = error_body("Not found.");

// The store is not ready, so status reports starting and nothing here depends on a ready node.
TEST(HttpRoutes, PageFilesStatusAndUnroutedRequests) {
    TestServer server(make_store({.ready = false}), relaxed_limits(), fixed_clock());
    const std::string origin = "origin: " + std::string(allowed_origin);
    const std::string refused = "origin: https://elsewhere.example";
    // The leading slash counts: path128 is 128 bytes and path129 is 129. The 129-byte path is
    // refused with 404 even with a refused origin, while the 128-byte one reaches the origin check
    // and gets 403. So the length check runs before the origin check.
    const std::string path128 = "/" + std::string(127, 'a');
    const std::string path129 = "/" + std::string(128, 'a');
    run_cases(
        server,
        {
            {"index", http_request("GET", "/"), 200, std::string(test_index), {}},
            {"script", http_request("GET", "/app.mjs"), 200, std::string(test_script), {}},
            {"style", http_request("GET", "/style.css"), 200, std::string(test_style), {}},
            {"absent provider script", http_request("GET", "/nostr-provider.js"), 404, not_found, {}},
            {"unknown page", http_request("GET", "/favicon.ico"), 404, not_found, {}},
            {"query", http_request("GET", "/?x=1"), 404, not_found, {}},
            {"empty query", http_request("GET", "/?"), 404, not_found, {}},
            {"path of 129 bytes before the origin check", http_request("GET", path129, {refused}), 404, not_found, {}},
            {"path of 128 bytes is routed",
             http_request("GET", path128, {refused}),
             403,
             error_body("Request refused."),
             {}},
            {"PUT", http_request("PUT", "/", {}, "x"), 404, not_found, {}},
            {"POST outside /v1/",
             http_request("POST", "/index", {"content-type: application/json"}, "{}"),
             404,
             not_found,
             {}},
            {"status",
             http_request("GET", "/v1/status"),
             200,
             R"({"audience":null,"controlReady":false,"endpoint":"https://node.example.com","message":"Vemo is starting.","privateRelay":false,"ready":false})",
             {}},
            {"allowed origin is echoed",
             http_request("GET", "/", {origin}),
             200,
             "",
             {"access-control-allow-origin", "vary"}},
            {"pairing app origin is allowed",
             http_request("GET", "/", {"origin: " + std::string(app_origin)}),
             200,
             "",
             {"access-control-allow-origin", "vary"}},
            {"refused origin", http_request("GET", "/", {refused}), 403, error_body("Request refused."), {}},
            {"origin not visible ASCII",
             http_request("GET", "/", {"origin: https://node.example.com\xc3\xa9"}),
             403,
             error_body("Request refused."),
             {}},
            {"preflight",
             http_request("OPTIONS", "/v1/pairings", {origin}),
             204,
             "",
             {"access-control-allow-methods", "access-control-allow-headers", "access-control-allow-origin", "vary"}},
            {"preflight of a refused origin",
             http_request("OPTIONS", "/v1/pairings", {refused}),
             403,
             error_body("Request refused."),
             {}},
            {"public route while public relaying is off",
             http_request("POST", "/v1/public/credentials", {}, "{}"),
             404,
             not_found,
             {}},
            {"public preflight while off",
             http_request("OPTIONS", "/v1/public/credentials", {origin}),
             404,
             not_found,
             {"access-control-allow-origin", "vary"}},
        });

    // A preflight to a path with no route still carries the exact allow headers. For signed routes
    // Authorization is allowed alongside Content-Type, and the reply is an empty text/plain body.
    auto preflight = exchange(server.port(), http_request("OPTIONS", "/anything", {origin}));
    EXPECT_EQ(*preflight->header("access-control-allow-methods"), "POST");
    EXPECT_EQ(*preflight->header("access-control-allow-headers"), "Authorization, Content-Type");
    EXPECT_EQ(*preflight->header("access-control-allow-origin"), allowed_origin);
    EXPECT_EQ(*preflight->header("vary"), "Origin");
    EXPECT_EQ(*preflight->header("content-type"), "text/plain");
    EXPECT_TRUE(preflight->body.empty());

    // Each page file and the status route have their own content type. Only the index declares a
    // charset.
    auto index = exchange(server.port(), http_request("GET", "/"));
    EXPECT_EQ(*index->header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(*exchange(server.port(), http_request("GET", "/app.mjs"))->header("content-type"), "text/javascript");
    EXPECT_EQ(*exchange(server.port(), http_request("GET", "/style.css"))->header("content-type"), "text/css");
    EXPECT_EQ(*exchange(server.port(), http_request("GET", "/v1/status"))->header("content-type"), "application/json");

    // A HEAD reply carries the length of the body it leaves out, and the connection stays usable.
    RawClient client(server.port());
    // HEAD and GET are pipelined in one send. The HEAD gets 404 with content-length equal to the
    // not-found body it omits. Reading the GET reply next, with the style sheet as its body, shows
    // that no stray body bytes sat between the two replies.
    client.send(http_request("HEAD", "/") + http_request("GET", "/style.css"));
    auto head = client.read_reply(std::chrono::milliseconds(10000), true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    expect_header_order(*head);
    EXPECT_EQ(*head->header("content-length"), std::to_string(not_found.size()));
    auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, test_style);
}

// The fourth page file passed to TestServer is the provider script. With it present, the path that
// gave 404 in the test above is served as text/javascript.
TEST(HttpRoutes, ProviderScriptIsServedWhenTheBuildHasOne) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock(),
                      {test_index, test_script, test_style, "provider();"});
    auto reply = exchange(server.port(), http_request("GET", "/nostr-provider.js"));
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "provider();");
    EXPECT_EQ(*reply->header("content-type"), "text/javascript");
}

// Against the not-ready reply, audience, message, privateRelay and ready all change with the
// store, while controlReady stays false.
TEST(HttpRoutes, StatusFollowsTheStoreAndTheNode) {
    TestServer server(make_store({.ready = true, .audience = "aud-1"}), relaxed_limits(), fixed_clock());
    auto reply = exchange(server.port(), http_request("GET", "/v1/status"));
    EXPECT_EQ(
        reply->body,
        R"({"audience":"aud-1","controlReady":false,"endpoint":"https://node.example.com","message":"Ready to pair with Gallivon.","privateRelay":true,"ready":true})");
}

// With public relaying on, the public credentials route exists. Every reply except a bare 404 for
// a query carries a wildcard allow-origin without vary.
TEST(HttpRoutes, PublicCredentialsRoute) {
    TestServer server(make_store({.ready = false, .public_relaying = true}), relaxed_limits(), fixed_clock());
    const std::string json_type = "content-type: application/json";
    const std::vector<std::string> star = {"access-control-allow-origin"};
    // The not-ready row is the only well-formed request, and only it gets 503. The body checks
    // (exact content type, no content-encoding even identity, at most 256 bytes, JSON with v equal
    // to 1) therefore all answer before readiness is consulted.
    run_cases(
        server,
        {
            {"preflight",
             http_request("OPTIONS", "/v1/public/credentials", {"origin: https://any.example"}),
             204,
             "",
             {"access-control-allow-methods", "access-control-allow-headers", "access-control-allow-origin"}},
            {"GET", http_request("GET", "/v1/public/credentials"), 404, not_found, star},
            {"query", http_request("POST", "/v1/public/credentials?", {json_type}, R"({"v":1})"), 404, not_found, {}},
            {"no content type", http_request("POST", "/v1/public/credentials", {}, R"({"v":1})"), 415,
             error_body("Invalid request."), star},
            {"charset parameter",
             http_request("POST", "/v1/public/credentials", {"content-type: application/json; charset=utf-8"},
                          R"({"v":1})"),
             415, error_body("Invalid request."), star},
            {"content encoding",
             http_request("POST", "/v1/public/credentials", {json_type, "content-encoding: identity"}, R"({"v":1})"),
             415, error_body("Invalid request."), star},
            {"declared 257 bytes", http_request("POST", "/v1/public/credentials", {json_type}, std::string(257, ' ')),
             413, error_body("Request too large."), star},
            {"not JSON", http_request("POST", "/v1/public/credentials", {json_type}, "v=1"), 400,
             error_body("Invalid request."), star},
            {"other version", http_request("POST", "/v1/public/credentials", {json_type}, R"({"v":2})"), 400,
             error_body("Invalid request."), star},
            {"not ready",
             http_request("POST", "/v1/public/credentials", {json_type, "x-forwarded-for: 198.51.100.1"}, R"({"v":1})"),
             503, error_body("Vemo is starting."), star},
        });
    // With no origin at all the public preflight still answers "*", and it allows only
    // Content-Type, since this route takes no Authorization.
    auto preflight = exchange(server.port(), http_request("OPTIONS", "/v1/public/credentials"));
    EXPECT_EQ(*preflight->header("access-control-allow-headers"), "Content-Type");
    EXPECT_EQ(*preflight->header("access-control-allow-origin"), "*");

    {
        // The lock guard lives only in this block. Releasing it before the next exchange matters
        // because the server takes the same lock to answer. Clearing the public windows drops the
        // counts left by the requests above, so the six-per-window count below starts at zero.
        auto store = server.state().store.lock();
        (*store)->config.ready = true;
        (*store)->public_windows.clear();
        (*store)->public_window_end = 0;
    }
    // 257 bytes without a declared length: chunked.
    std::string chunked =
        "POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n101\r\n" +
        std::string(257, ' ') + "\r\n0\r\n\r\n";
    // The chunk size 101 is hex for 257, so the decoded body exceeds the 256-byte cap even though
    // no content-length was declared, and the reply is 413 like the declared case.
    auto too_large = exchange(server.port(), chunked);
    EXPECT_EQ(too_large->status, 413);
    EXPECT_EQ(too_large->body, error_body("Request too large."));

    std::string ok_request = http_request("POST", "/v1/public/credentials",
                                          {json_type, "x-forwarded-for: 198.51.100.7, 203.0.113.9"}, R"({"v":1})");
    auto ok = exchange(server.port(), ok_request);
    ASSERT_EQ(ok->status, 200) << ok->body;
    expect_header_order(*ok, star);
    auto value = parse_json(ok->body);
    ASSERT_TRUE(value);
    // Credentials last an hour from the clock: expiresAt is fixed_now + 3600, and the username
    // begins with that same number followed by ":pub-".
    EXPECT_EQ((*value)["expiresAt"], fixed_now + 3600);
    EXPECT_TRUE(std::string((*value)["username"]).starts_with(std::to_string(fixed_now + 3600) + ":pub-"));
    EXPECT_EQ(*ok->header("access-control-allow-origin"), "*");

    // Six per client address in a window: the forwarded address is the client behind the proxy.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(exchange(server.port(), ok_request)->status, 200);
    // One request at the ok check plus five in the loop makes six accepted, so this seventh from
    // the same forwarded header gets 429 with the busy sentence.
    auto limited = exchange(server.port(), ok_request);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->body, error_body("Vemo is busy. Try again shortly."));
    // A different forwarded address has its own count and is still served while the first is
    // limited.
    auto other = exchange(server.port(), http_request("POST", "/v1/public/credentials",
                                                      {json_type, "x-forwarded-for: 203.0.113.10"}, R"({"v":1})"));
    EXPECT_EQ(other->status, 200);
}

// The store is not ready, so an owner's offer ends at 503 while listing still works. The rows
// follow the pipeline order: content type, declared size over 8192, then Authorization, its age,
// the body's JSON, and the caller's role.
TEST(HttpRoutes, SignedRoutesPipeline) {
    TestServer server(make_store({.ready = false}), relaxed_limits(), fixed_clock());
    const std::string json_type = "content-type: application/json";
    const std::string list = "/v1/pairings/list";
    const std::string required = error_body("Approval required.");
    const std::string expired = error_body("Approval expired. Try again.");
    run_cases(
        server,
        {
            {"no content type", http_request("POST", list, {}, "{}"), 415, error_body("Invalid request."), {}},
            {"declared body over 8192",
             http_request("POST", list, {json_type}, std::string(8193, ' ')),
             413,
             error_body("Request too large."),
             {}},
            {"no authorization", http_request("POST", list, {json_type}, "{}"), 401, required, {}},
            {"authorization of 4097 bytes",
             http_request("POST", list, {json_type, "authorization: Nostr " + std::string(4091, 'A')}, "{}"),
             401,
             required,
             {}},
            {"authorization of another scheme",
             http_request("POST", list, {json_type, "authorization: Bearer x"}, "{}"),
             401,
             required,
             {}},
            {"signed for another path",
             [] {
                 // The first "/v1/pairings" in the request text is the one in the request line,
                 // and 12 is its length. The event stays signed for the old path while the request
                 // goes to the list path, so it is refused as not approved.
                 std::string r = signed_post("/v1/pairings", "{}", owner_signer());
                 return r.replace(r.find("/v1/pairings"), 12, "/v1/pairings/list");
             }(),
             401,
             required,
             {}},
            {"61 seconds old", signed_post(list, "{}", owner_signer(), {}, fixed_now - 61), 401, expired, {}},
            {"signed but not JSON", signed_post(list, "{", owner_signer()), 400, error_body("Invalid request."), {}},
            {"owner lists pairings",
             signed_post(list, "{}", owner_signer(), {}, fixed_now, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnB"),
             200,
             R"({"pairings":[]})",
             {}},
            {"device is not an owner",
             signed_post(list, "{}", device_signer()),
             403,
             error_body("Node approval required."),
             {}},
            {"offer while not ready",
             signed_post("/v1/pairings", "{}", owner_signer()),
             503,
             error_body("Vemo is starting."),
             {}},
            {"offer by a device",
             signed_post("/v1/pairings", "{}", device_signer(), {}, fixed_now,
                         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnC"),
             403,
             error_body("Choose one of this relay\u2019s owner identities."),
             {}},
            {"status by POST reaches the access API",
             signed_post("/v1/status", "{}", owner_signer()),
             404,
             not_found,
             {}},
            {"body that is not an object",
             signed_post("/v1/pairings/list", "[]", owner_signer()),
             400,
             error_body("Invalid request."),
             {}},
        });
    // The same event again is a replay.
    std::string once = signed_post("/v1/grants", R"({"v":1})", device_signer());
    // The device's grant request is refused with 400 after its signature passed, yet the event is
    // still recorded. Sending it again gets 401 with the expired sentence, so a refused request
    // still uses up its event.
    EXPECT_EQ(exchange(server.port(), once)->status, 400);
    auto replay = exchange(server.port(), once);
    EXPECT_EQ(replay->status, 401);
    EXPECT_EQ(replay->body, expired);
}

// The offer's url carries a base64url JSON payload after "#vemo=" (6 characters, hence the + 6),
// and the claim code is read from that payload.
TEST(HttpRoutes, PairingOfferAndClaimThroughSignedRequests) {
    TempDir dir;
    TestServer server(make_store({.state_path = dir.file("pairings.json")}), relaxed_limits(), fixed_clock());
    auto offer = exchange(server.port(), signed_post("/v1/pairings", "{}", owner_signer()));
    ASSERT_EQ(offer->status, 200) << offer->body;
    auto offer_value = parse_json(offer->body);
    std::string url = (*offer_value)["url"];
    ASSERT_TRUE(url.starts_with("https://app.example.com/pair#vemo="));
    auto payload = base64_decode(url.substr(url.find("#vemo=") + 6), Base64::UrlSafe);
    ASSERT_TRUE(payload);
    auto link = parse_json(as_text(*payload));
    std::string code = (*link)["code"];

    std::string claim_body = R"({"code":")" + code + R"("})";
    auto claim = exchange(server.port(), signed_post("/v1/pairings/claim", claim_body, device_signer()));
    ASSERT_EQ(claim->status, 200) << claim->body;
    // Answered only after it was saved.
    EXPECT_NE(read_text_file(dir.file("pairings.json")).find(device_signer().pubkey()), std::string::npos);
    // A fresh nonce makes this a new event, not a replay. The 401 therefore comes from the code
    // itself, which is accepted only once.
    auto again = exchange(server.port(), signed_post("/v1/pairings/claim", claim_body, device_signer(), {}, fixed_now,
                                                     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnD"));
    EXPECT_EQ(again->status, 401);
    EXPECT_EQ(again->body, error_body("This pairing link has expired. Open Vemo and pair again."));
}

// The 120 accepted requests show how many one address gets under relaxed_limits before the limit
// applies.
TEST(HttpRoutes, AddressLimitRefusesBeforeTheBodyIsRead) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock());
    RawClient client(server.port());
    // No body, so each 401 leaves the connection open for the next request.
    const std::string request = http_request("POST", "/v1/pairings/list", {"content-type: application/json"}, "");
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(client.send(request));
        auto reply = client.read_reply();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 401);
    }
    // The 121st declares a body it never sends; the limit answers without waiting for it.
    ASSERT_TRUE(client.send(
        "POST /v1/pairings/list HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 5\r\n\r\n"));
    // If the server waited for the 5 declared bytes, read_reply would get nothing. A 429 here
    // shows the address limit is checked once the headers are in.
    auto limited = client.read_reply();
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->body, error_body("Too many requests. Try again shortly."));
    expect_header_order(*limited);
}

// Keys and addresses in one /64 cost nothing. Signed requests from fresh keys, each from a fresh
// address, keep arriving until both the address table and the caller table are full; a member of
// a sealed grant is still answered, from a new address and from one already counted, and every
// new stranger is still told the node is busy. Nothing is kept for the strangers past the caps.
TEST(HttpRoutes, GrantMemberIsAnsweredWhileFreshKeysFromFreshAddressesKeepArriving) {
    // The pairing, the grant and its sealed member list are made by calling handle_access_request
    // on the store directly, before the server owns the store, so none of this setup counts
    // against any HTTP limit.
    AccessStore store = make_store();
    const std::string pairing(43, 'P');
    store.insert_pairing(pairing, Pairing{pairing, device_signer().pubkey(), fixed_now});
    static const TestSigner member(3);
    auto grant = handle_access_request(store, "/v1/grants", device_signer().pubkey(),
                                       json{{"pairing", pairing}, {"scope", std::string(64, 'd')}}, fixed_now);
    ASSERT_TRUE(grant);
    const std::string token = (*grant)["token"];
    ASSERT_TRUE(handle_access_request(store, "/v1/grants/devices", device_signer().pubkey(),
                                      json{{"v", 1},
                                           {"pairing", pairing},
                                           {"grant", token},
                                           {"revision", 1},
                                           {"add", {member.pubkey()}},
                                           {"seal", true}},
                                      fixed_now));
    TestServer server(std::move(store), relaxed_limits(), fixed_clock());
    const std::string body = R"({"grant":")" + token + R"("})";
    const std::string busy = error_body("Vemo is busy. Try again shortly.");
    // Each stranger's address is the index in hex after 2001:db8::1:, so from(300) ends in 12c and
    // all share one /64.
    auto from = [](int i) {
        std::ostringstream address;
        address << "x-forwarded-for: 2001:db8::1:" << std::hex << i;
        return address.str();
    };
    // Each stranger signs with a new key from a new address. The first 256 (i below 256) are
    // refused as non-members with 403, and every later one gets 429 with the busy sentence.
    auto strangers = [&](int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const TestSigner fresh(9, static_cast<std::uint32_t>(i + 1));
            auto reply = exchange(server.port(), signed_post("/v1/credentials", body, fresh, {from(i)}));
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->status, i < 256 ? 403 : 429) << i << " " << reply->body;
            if (i >= 256) {
                ASSERT_EQ(reply->body, busy);
            }
        }
    };
    // Each member request uses a different final nonce character, so none of them is treated as a
    // replay of an earlier one.
    auto member_asks = [&](const std::string& address, char nonce) {
        auto reply = exchange(server.port(), signed_post("/v1/credentials", body, member, {address}, fixed_now,
                                                         std::string(42, 'n') + nonce));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_NE(reply->body.find("\"credential\""), std::string::npos) << reply->body;
    };

    strangers(0, 300);
    member_asks(from(100000), 'A');  // an address the table has no room for
    strangers(300, 20);
    member_asks(from(5), 'B');  // an address the table holds, full of strangers' keys
    strangers(320, 20);
    {
        auto locked = server.state().store.lock();
        ASSERT_TRUE(locked);
        const AccessStore& s = **locked;
        // The address table stops at max_rate_keys, while the caller table holds one entry more,
        // the member's. The seen record holds the 256 answered strangers plus the member's two
        // requests, so strangers turned away at the caps left no trace.
        EXPECT_EQ(s.client_windows.size(), max_rate_keys);
        EXPECT_EQ(s.caller_windows.size(), max_rate_keys + 1);
        EXPECT_EQ(s.seen_requests.size(), 256u + 2u);
    }

    // The seen-request record full of the strangers' ids as well: the member is still recorded
    // and answered, a stranger from an address the table holds is not.
    {
        auto locked = server.state().store.lock();
        ASSERT_TRUE(locked);
        // Filler ids are added under the lock until the seen record reaches max_seen_requests. The
        // block ends before any request, so the server can take the lock again.
        for (std::size_t i = 0; (**locked).seen_requests.size() < max_seen_requests; ++i)
            (**locked).seen_requests.emplace("stranger " + std::to_string(i), fixed_now + 60);
    }
    member_asks(from(6), 'C');
    const TestSigner late(9, 1000);
    auto refused = exchange(server.port(), signed_post("/v1/credentials", body, late, {from(7)}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, busy);
}

// The guard returned by lock_owner is still held when the exception is thrown, so it is destroyed
// during unwinding. The tests below treat that as leaving the lock poisoned, and the catch lets
// them carry on.
template <class T>
void poison(T lock_owner) {
    try {
        auto guard = lock_owner();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
}

// Each place that takes the store lock answers a poisoned lock with its own sentence: status and
// signed routes say "Unavailable.", while the origin check and the public-relaying flag say Vemo
// is temporarily unavailable. Page files without an origin never take the lock and are still
// served.
TEST(HttpRoutes, PoisonedStoreAnswersWithTheSentenceOfEachCallSite) {
    TestServer server(make_store({.public_relaying = true}), relaxed_limits(), fixed_clock());
    poison([&] { return server.state().store.lock(); });
    const std::string json_type = "content-type: application/json";
    run_cases(server, {
                          {"status", http_request("GET", "/v1/status"), 503, error_body("Unavailable."), {}},
                          {"origin check",
                           http_request("GET", "/", {"origin: " + std::string(allowed_origin)}),
                           503,
                           error_body("Vemo is temporarily unavailable."),
                           {}},
                          {"public flag",
                           http_request("POST", "/v1/public/credentials", {json_type}, R"({"v":1})"),
                           503,
                           error_body("Vemo is temporarily unavailable."),
                           {}},
                          {"signed route",
                           signed_post("/v1/pairings/list", "{}", owner_signer()),
                           503,
                           error_body("Unavailable."),
                           {}},
                          {"page file needs no store", http_request("GET", "/"), 200, std::string(test_index), {}},
                      });
}

// Only the node slot is poisoned here, so status fails while reading the node rather than the
// store, with the temporarily-unavailable sentence.
TEST(HttpRoutes, PoisonedNodeSlotInStatus) {
    TestServer server(make_store(), relaxed_limits(), fixed_clock());
    poison([&] { return server.state().node_slot.write(); });
    auto reply = exchange(server.port(), http_request("GET", "/v1/status"));
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, error_body("Vemo is temporarily unavailable."));
}

}  // namespace
}  // namespace vemo
