// The router's decisions from a request head and what the store said about it, without a socket
// or a lock: which route, which store step, which answer or which body, in the router's order,
// and the cross-origin headers of every reply.
#include <gtest/gtest.h>

#include "service/owner_api/request_check.hpp"

namespace vemo {
namespace {

// The three asset strings are distinct markers, so a 200 reply shows which asset was served. The
// rows expect the first for "/", the second for "/app.mjs" and the third for "/style.css". The
// fourth member is left empty.
const WebAssets assets{"<index>", "export {};", "body{}", {}};
// This string is the origin the header rows send. In the routing tables, only the HeadFacts a row
// supplies decide whether it counts as allowed. In FactsReadFromTheHead, a real config decides it.
const std::string allowed = "https://node.example.com";
const std::string json_type = "application/json";
// The signed rows send this authorization value. A row that reaches the body step expects
// BodyToRead to keep it unchanged.
const std::string signature = "Nostr e30=";

// Builds a request head from a method, a target and headers, with no headers by default.
HttpRequestHead request_head(std::string method, std::string target, std::vector<HttpHeader> headers = {}) {
    return HttpRequestHead{std::move(method), std::move(target), std::move(headers)};
}

// What the store said: allowed origin, public relaying, poisoned.
const HeadFacts allowed_origin{.origin_allowed = true};
// With no flag set, the origin is refused, public relaying is off and the store is not poisoned.
// Rows that pass {} get these same facts.
const HeadFacts refused_origin{};
const HeadFacts public_on{.public_relaying = true};
const HeadFacts poisoned{.poisoned = true};

// The expected decision is a step followed by one of two outcomes. A nonzero status means a reply
// whose body is text. A status of 0 means a body to read, with text as the authorization kept and
// limit as its byte cap.
struct Expect {
    HeadStep step = HeadStep::none;
    int status = 0;         // the answer's status; 0: a body is to be read
    std::string text;       // the answer's body, or the authorization to keep
    std::size_t limit = 0;  // the body's limit
};

// Pastes the sentence between fixed JSON pieces without escaping, so a sentence must hold no quote
// or backslash. For example, "Not found." gives {"error":"Not found."}.
std::string error_text(std::string_view sentence) { return R"({"error":")" + std::string(sentence) + R"("})"; }

// Each row holds a head, the store's facts, whether plan_request should report needing the store,
// and the decision decide_head should reach.
struct HeadCase {
    const char* name;
    HttpRequestHead head;
    HeadFacts facts;
    bool needs_store;
    Expect expect;
};

// The rows pin down the router's order. A query or an over-long path gets 404 before the origin is
// judged. A refused origin gets 403 before any asset or route is served. A poisoned store gets
// 503. For body routes, the limit step is chosen first, and only then are content type, declared
// length and authorization checked.
TEST(RequestCheck, RoutesStepsAnswersAndBodiesInTheRoutersOrder) {
    // path128 is a slash plus 127 letters, exactly 128 bytes, and reaches the origin check (403).
    // path129 is one byte longer and gets 404 even with a refused origin.
    const std::string path128 = "/" + std::string(127, 'a');
    const std::string path129 = "/" + std::string(128, 'a');
    const HttpHeader origin{"origin", allowed};
    const HttpHeader type{"content-type", json_type};
    const HttpHeader auth{"authorization", signature};
    // Poisoned-store rows expect different wording by route. The status and signed routes say
    // "Unavailable.", while the origin check and the public route say "Vemo is temporarily
    // unavailable."
    const std::string not_found = error_text("Not found.");
    const std::string refused = error_text("Request refused.");
    // The public POST gets a 256-byte cap, so a declared length of 257 is 413. A signed POST gets
    // 8192, so 8193 is 413. An authorization of "Nostr " plus 4091 letters is 4097 bytes and is
    // refused with 401, like a missing one. A signed POST is limited even on a path outside the
    // owner-route table, and the public POST takes any origin unchecked.
    const std::vector<HeadCase> cases = {
        {"query", request_head("GET", "/?x=1"), refused_origin, false, {HeadStep::none, 404, not_found}},
        {"empty query with an origin, read for its echo",
         request_head("GET", "/?", {origin}),
         allowed_origin,
         true,
         {HeadStep::none, 404, not_found}},
        {"129-byte path before the origin check",
         request_head("GET", path129, {origin}),
         refused_origin,
         true,
         {HeadStep::none, 404, not_found}},
        {"128-byte path meets the origin check",
         request_head("GET", path128, {origin}),
         refused_origin,
         true,
         {HeadStep::none, 403, refused}},
        {"index", request_head("GET", "/"), refused_origin, false, {HeadStep::none, 200, "<index>"}},
        {"script", request_head("GET", "/app.mjs"), refused_origin, false, {HeadStep::none, 200, "export {};"}},
        {"no provider script", request_head("GET", "/nostr-provider.js"), {}, false, {HeadStep::none, 404, not_found}},
        {"GET of a signed route is a page",
         request_head("GET", "/v1/grants"),
         {},
         false,
         {HeadStep::none, 404, not_found}},
        {"HEAD", request_head("HEAD", "/"), {}, false, {HeadStep::none, 404, not_found}},
        {"PUT with a refused origin",
         request_head("PUT", "/", {origin}),
         refused_origin,
         true,
         {HeadStep::none, 403, refused}},
        {"origin check on a poisoned store",
         request_head("GET", "/", {origin}),
         poisoned,
         true,
         {HeadStep::none, 503, error_text("Vemo is temporarily unavailable.")}},
        {"allowed origin",
         request_head("GET", "/style.css", {origin}),
         allowed_origin,
         true,
         {HeadStep::none, 200, "body{}"}},
        {"preflight", request_head("OPTIONS", "/anything"), {}, false, {HeadStep::none, 204, ""}},
        {"status", request_head("GET", "/v1/status"), {}, true, {HeadStep::answer_open_get}},
        {"status on a poisoned store",
         request_head("GET", "/v1/status"),
         poisoned,
         true,
         {HeadStep::none, 503, error_text("Unavailable.")}},
        {"public route while off",
         request_head("POST", "/v1/public/credentials", {type}),
         refused_origin,
         true,
         {HeadStep::none, 404, not_found}},
        {"public route on a poisoned store",
         request_head("POST", "/v1/public/credentials", {type}),
         poisoned,
         true,
         {HeadStep::none, 503, error_text("Vemo is temporarily unavailable.")}},
        {"public preflight",
         request_head("OPTIONS", "/v1/public/credentials"),
         public_on,
         true,
         {HeadStep::none, 204, ""}},
        {"public GET",
         request_head("GET", "/v1/public/credentials"),
         public_on,
         true,
         {HeadStep::none, 404, not_found}},
        {"public POST",
         request_head("POST", "/v1/public/credentials", {type}),
         public_on,
         true,
         {HeadStep::public_limit, 0, "", 256}},
        {"public POST from any origin, unchecked",
         request_head("POST", "/v1/public/credentials", {type, {"origin", "https://elsewhere.example"}}),
         public_on,
         true,
         {HeadStep::public_limit, 0, "", 256}},
        {"public POST without a content type: limited, then refused",
         request_head("POST", "/v1/public/credentials"),
         public_on,
         true,
         {HeadStep::public_limit, 415, error_text("Invalid request.")}},
        {"public POST declaring 257 bytes",
         request_head("POST", "/v1/public/credentials", {type, {"content-length", "257"}}),
         public_on,
         true,
         {HeadStep::public_limit, 413, error_text("Request too large.")}},
        {"signed",
         request_head("POST", "/v1/credentials", {type, auth}),
         {},
         true,
         {HeadStep::client_limit, 0, signature, 8192}},
        {"signed path outside the table",
         request_head("POST", "/v1/status", {type, auth}),
         {},
         true,
         {HeadStep::client_limit, 0, signature, 8192}},
        {"signed with a charset: limited, then refused before the header",
         request_head("POST", "/v1/credentials", {{"content-type", "application/json; charset=utf-8"}}),
         {},
         true,
         {HeadStep::client_limit, 415, error_text("Invalid request.")}},
        {"signed declaring 8193 bytes",
         request_head("POST", "/v1/credentials", {type, {"content-length", "8193"}, auth}),
         {},
         true,
         {HeadStep::client_limit, 413, error_text("Request too large.")}},
        {"signed without authorization",
         request_head("POST", "/v1/credentials", {type}),
         {},
         true,
         {HeadStep::client_limit, 401, error_text("Approval required.")}},
        {"signed with 4097 bytes of authorization",
         request_head("POST", "/v1/credentials", {type, {"authorization", "Nostr " + std::string(4091, 'A')}}),
         {},
         true,
         {HeadStep::client_limit, 401, error_text("Approval required.")}},
        {"signed on a poisoned store",
         request_head("POST", "/v1/credentials", {type, auth}),
         poisoned,
         true,
         {HeadStep::none, 503, error_text("Unavailable.")}},
        {"signed from a refused origin",
         request_head("POST", "/v1/credentials", {type, auth, origin}),
         refused_origin,
         true,
         {HeadStep::none, 403, refused}},
        {"POST outside /v1/", request_head("POST", "/index", {type}), {}, false, {HeadStep::none, 404, not_found}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // plan_request sees only the head. Whether it reports needing the store is checked before
        // the facts are used.
        RequestPlan plan = plan_request(c.head);
        EXPECT_EQ(plan.needs_store(), c.needs_store);
        // decide_head joins the plan, the head, the facts and the assets into a step, plus either
        // a reply or a body to read.
        HeadDecision decision = decide_head(plan, c.head, c.facts, assets);
        EXPECT_EQ(decision.step, c.expect.step);
        // answer_open_get leaves the reply to the store, so there is nothing in then to compare.
        // Such rows keep status 0 and empty text.
        if (c.expect.step == HeadStep::answer_open_get) continue;  // the store answers
        // Status 0 means then must hold BodyToRead. Its limit and kept authorization are compared,
        // and the authorization is empty when the row sent none.
        if (c.expect.status == 0) {
            ASSERT_TRUE(std::holds_alternative<BodyToRead>(decision.then));
            const auto& body = std::get<BodyToRead>(decision.then);
            EXPECT_EQ(body.limit, c.expect.limit);
            EXPECT_EQ(body.authorization, c.expect.text);
            continue;
        }
        // Every other row must produce a reply. The ASSERT stops the row before std::get could
        // throw on the other alternative.
        ASSERT_TRUE(std::holds_alternative<HttpReply>(decision.then));
        const auto& reply = std::get<HttpReply>(decision.then);
        EXPECT_EQ(reply.status, c.expect.status);
        EXPECT_EQ(reply.body, c.expect.text);
    }
}

// A plan names a table row only when both the exact path and the method match. POST to /v1/status
// finds none, and neither does a trailing slash on /v1/grants.
TEST(RequestCheck, PlanNamesTheTableRow) {
    EXPECT_EQ(plan_request(request_head("POST", "/v1/grants")).owner_route, find_owner_route("/v1/grants"));
    EXPECT_EQ(plan_request(request_head("GET", "/v1/status")).owner_route, find_owner_route("/v1/status"));
    EXPECT_EQ(plan_request(request_head("POST", "/v1/status")).owner_route, nullptr);
    EXPECT_EQ(plan_request(request_head("POST", "/v1/grants/")).owner_route, nullptr);
    auto open = plan_request(request_head("POST", "/v1/public/credentials"));
    EXPECT_EQ(open.route, HttpRoute::open_post);
    // This 256 is the same cap decide_head gives the public POST rows in the table above.
    EXPECT_EQ(open.owner_route->body_limit, 256u);
}

// A preflight reply carries seven headers in a fixed order, and the test reads them by index.
// Index 0 is the content type, 5 the allowed methods and 6 the allowed request headers, so
// reordering them breaks these checks.
TEST(RequestCheck, PreflightsNameTheirHeaders) {
    auto headers_of = [](const HttpRequestHead& head, const HeadFacts& facts) {
        auto decision = decide_head(plan_request(head), head, facts, assets);
        return std::get<HttpReply>(decision.then).headers;
    };
    auto api = headers_of(request_head("OPTIONS", "/v1/pairings"), {});
    ASSERT_EQ(api.size(), 7u);
    EXPECT_EQ(api[0].value, "text/plain");
    EXPECT_EQ(api[5].name, "access-control-allow-methods");
    EXPECT_EQ(api[5].value, "POST");
    EXPECT_EQ(api[6].value, "Authorization, Content-Type");
    auto open = headers_of(request_head("OPTIONS", "/v1/public/credentials"), public_on);
    // The public route's preflight, with relaying on, allows only Content-Type. The signed route
    // above also allows Authorization.
    EXPECT_EQ(open[6].value, "Content-Type");
}

// add_cross_origin_headers appends after the reply's own headers. Each row therefore counts what
// was already there and compares only the added headers, in order.
TEST(RequestCheck, CrossOriginHeaders) {
    struct Case {
        const char* name;
        HttpRequestHead head;
        HeadFacts facts;
        std::vector<HttpHeader> added;
    };
    const HttpHeader origin{"origin", allowed};
    // With relaying on, the public route gets "*" and no vary header. With relaying off it falls
    // back to echoing an allowed origin with vary Origin. A query, even an empty one, makes the
    // path stop being the public route. A poisoned store, a refused origin or no origin adds
    // nothing.
    const std::vector<Case> cases = {
        {"public route while on",
         request_head("POST", "/v1/public/credentials", {origin}),
         HeadFacts{.public_relaying = true, .origin_allowed = true},
         {{"access-control-allow-origin", "*"}}},
        {"public route while off echoes an allowed origin",
         request_head("POST", "/v1/public/credentials", {origin}),
         allowed_origin,
         {{"access-control-allow-origin", allowed}, {"vary", "Origin"}}},
        {"public route with a query is no public route",
         request_head("POST", "/v1/public/credentials?"),
         public_on,
         {}},
        {"public route on a poisoned store", request_head("POST", "/v1/public/credentials"), poisoned, {}},
        {"allowed origin",
         request_head("GET", "/", {origin}),
         allowed_origin,
         {{"access-control-allow-origin", allowed}, {"vary", "Origin"}}},
        {"refused origin", request_head("GET", "/", {origin}), refused_origin, {}},
        {"no origin", request_head("GET", "/"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any reply serves as the base. A 404 error reply is used, and its header count is taken
        // before anything is added.
        HttpReply reply = error_reply(api_error(404, "Not found."));
        const std::size_t fixed = reply.headers.size();
        add_cross_origin_headers(reply, plan_request(c.head), c.facts);
        ASSERT_EQ(reply.headers.size(), fixed + c.added.size());
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            EXPECT_EQ(reply.headers[fixed + i].name, c.added[i].name);
            EXPECT_EQ(reply.headers[fixed + i].value, c.added[i].value);
        }
    }
}

// read_head_facts checks the origin header against the config. The node's origin and the pairing
// app's origin are both allowed, even though the config gives them with a trailing slash or a
// path. The node's origin with two extra bytes appended is refused, as is an unrelated origin.
TEST(RequestCheck, FactsReadFromTheHead) {
    auto config = AccessConfig::create("https://node.example.com/", "https://app.example.com/pair",
                                       std::string(64, 'a'), Bytes(32, 'k'), std::nullopt);
    ASSERT_TRUE(config);
    // Relaying is switched on in the config so the facts can be seen to carry it over.
    config->public_relaying = true;
    auto facts_for = [&](std::string origin) {
        return read_head_facts(&*config, plan_request(request_head("GET", "/", {{"origin", std::move(origin)}})));
    };
    EXPECT_TRUE(facts_for(allowed).origin_allowed);
    EXPECT_TRUE(facts_for("https://app.example.com").origin_allowed);
    EXPECT_FALSE(facts_for("https://node.example.com\xc3\xa9").origin_allowed);
    EXPECT_FALSE(facts_for("https://elsewhere.example").origin_allowed);
    EXPECT_TRUE(facts_for(allowed).public_relaying);
    // Without a config, the facts mark the store poisoned.
    EXPECT_TRUE(read_head_facts(nullptr, plan_request(request_head("GET", "/"))).poisoned);
}

}  // namespace
}  // namespace vemo
