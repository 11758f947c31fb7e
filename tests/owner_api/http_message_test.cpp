// The request view and reply builders without a socket: client address behind the proxy, the
// JSON pre-check, paths and the fixed headers.
#include <gtest/gtest.h>

#include "service/owner_api/http_message.hpp"

namespace vemo {
namespace {

namespace ip = boost::asio::ip;

// A POST head with default target /v1/credentials; tests vary only the headers and the target.
HttpRequestHead head_with(std::vector<HttpHeader> headers, std::string target = "/v1/credentials") {
    HttpRequestHead head;
    head.method = "POST";
    head.target = std::move(target);
    head.headers = std::move(headers);
    return head;
}

TEST(ClientAddress, ForwardedOnlyFromLoopbackAndOnlyTheLastEntry) {
    struct Case {
        const char* peer;
        std::vector<HttpHeader> headers;
        const char* client;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {{"x-forwarded-for", "198.51.100.7, 203.0.113.9"}}, "203.0.113.9"},
        {"127.8.9.10", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
        {"::1", {{"x-forwarded-for", " 2001:db8::1 "}}, "2001:db8::1"},
        {"192.0.2.4", {{"x-forwarded-for", "203.0.113.9"}}, "192.0.2.4"},
        {"127.0.0.1", {{"x-forwarded-for", "203.0.113.1"}, {"x-forwarded-for", "203.0.113.2"}}, "203.0.113.2"},
        {"127.0.0.1", {{"x-forwarded-for", "203.0.113.9,"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "not an address"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "203.0.113.09"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "[2001:db8::1]"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "fe80::1%1"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "203.0.113.9\xc3\xa9"}}, "127.0.0.1"},
        {"127.0.0.1", {{"x-forwarded-for", "::ffff:198.51.100.3"}}, "198.51.100.3"},
        {"::ffff:127.0.0.1", {{"x-forwarded-for", "203.0.113.9"}}, "127.0.0.1"},
        {"::ffff:192.0.2.8", {}, "192.0.2.8"},
        {"2001:db8:0:0:1:0:0:1", {}, "2001:db8::1:0:0:1"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the peer and the last header value.
        SCOPED_TRACE(std::string(c.peer) + (c.headers.empty() ? "" : " " + c.headers.back().value));
        auto client = client_address(head_with(c.headers), ip::make_address(c.peer));
        EXPECT_EQ(address_text(client), c.client);
    }
}

TEST(CheckJsonRequest, TypeEncodingAndDeclaredLength) {
    struct Case {
        std::vector<HttpHeader> headers;
        int status;  // 0: passes
    };
    const HttpHeader json_type{"content-type", "application/json"};
    // content-type must be exactly application/json. A charset, a different letter case, or
    // another content-type header even beside a correct one all fail with 415, as does any
    // content-encoding, identity included. A declared length over the 256 passed below gives 413,
    // so 256 passes while 257 and +257 do not.
    const std::vector<Case> cases = {
        {{json_type}, 0},
        {{}, 415},
        {{{"content-type", "application/json; charset=utf-8"}}, 415},
        {{{"content-type", "Application/JSON"}}, 415},
        {{{"content-type", "text/plain"}, json_type}, 415},
        {{json_type, {"content-encoding", "identity"}}, 415},
        {{json_type, {"content-length", "256"}}, 0},
        {{json_type, {"content-length", "257"}}, 413},
        {{json_type, {"content-length", "+257"}}, 413},
        {{json_type, {"content-length", "99999999999999999999999"}}, 0},
        {{json_type, {"content-length", "-1"}}, 0},
    };
    for (const auto& c : cases) {
        auto result = check_json_request(head_with(c.headers), 256);
        if (c.status == 0) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().status, c.status);
            EXPECT_EQ(result.error().message, c.status == 415 ? "Invalid request." : "Request too large.");
        }
    }
}

TEST(RequestHead, PathWithoutQuery) {
    // An empty target reads as /, a query is cut at the first ?, and percent escapes are left
    // undecoded.
    EXPECT_EQ(head_with({}, "").path(), "/");
    EXPECT_EQ(head_with({}, "/v1/status?x").path(), "/v1/status");
    // A bare ? still counts as a query.
    EXPECT_TRUE(head_with({}, "/?").has_query());
    EXPECT_FALSE(head_with({}, "/v1/status").has_query());
    EXPECT_EQ(head_with({}, "/%76%31").path(), "/%76%31");
}

TEST(Replies, FixedHeadersFollowTheContentType) {
    // Every builder puts its content-type first, then the same four fixed headers.
    auto reply = error_reply(api_error(404, "Not found."));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"Not found."})");
    std::vector<std::string> names;
    for (const auto& h : reply.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "referrer-policy",
                                               "x-content-type-options", "content-security-policy"}));
    EXPECT_EQ(reply.headers[0].value, "application/json");
    EXPECT_EQ(plain_reply(200, "text/css", "x").headers[0].value, "text/css");
    // Object keys come out in byte order.
    EXPECT_EQ(json_reply(200, json{{"b", 1}, {"a", 2}}).body, R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace vemo
