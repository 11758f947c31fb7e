/*
 * Tests the control request and reply path between an app identity and a node. Requests are NIP-44
 * payloads under the app–node conversation key, base64 encoded and signed as control request
 * events. check_addressed_event enforces tag and time rules, and read_control_call enforces the
 * JSON shape. open_control_request combines these with decryption, and seal_control_reply encrypts
 * an answer back to the sender. The tests finish with the ReplayCache that holds sealed replies by
 * request id.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "helpers.hpp"
#include "link/control.hpp"
#include "link/nip44.hpp"

namespace vemo::link {
namespace {

using test_support::now;

using test_support::bytes32_of;
using test_support::identity_of;

// Node 'n' receives and app 'a' sends. request() encrypts with the fixed nonce bytes32_of(6), so
// the payload is the same on every run. Empty tags get a p tag for the node and an expiration at
// created + 30; any non-empty tags replace both. signed_with_tags signs the content "x" for checks
// that never decrypt.
struct Fixture {
    NodeIdentity node = identity_of('n');
    NodeIdentity app = identity_of('a');

    Event request(const std::string& plaintext, std::uint64_t created = now, std::string expiration = "",
                  Tags tags = {}) {
        auto key = conversation_key(app, node.public_key_hex()).value();
        auto payload = nip44_encrypt(as_bytes(plaintext), key, bytes32_of(6)).value();
        if (tags.empty())
            tags = {{"p", node.public_key_hex()},
                    {"expiration", expiration.empty() ? std::to_string(created + 30) : expiration}};
        return sign_event(app, kind_control_request, std::move(tags), base64_encode(payload, Base64::Standard), created)
            .value();
    }
    Event signed_with_tags(Tags tags, std::uint64_t created = now) {
        return sign_event(app, kind_control_request, std::move(tags), "x", created).value();
    }
};

TEST(ControlRequest, AddressedEventTagRules) {
    Fixture f;
    const std::string me = f.node.public_key_hex(), other = f.app.public_key_hex();
    const std::string exp = std::to_string(now + 30);
    struct Case {
        const char* what;
        Tags tags;
        LinkError expect;
    };
    // Structural faults, such as a missing, duplicate, wrong or three-string p or expiration tag,
    // are Invalid. An expiration that is not a plain decimal number, such as "-", empty or an
    // exponent, is Expiration.
    const Case cases[] = {
        {"two p tags", {{"p", me}, {"p", me}, {"expiration", exp}}, LinkError::Invalid},
        {"p with three strings", {{"p", me, "x"}, {"expiration", exp}}, LinkError::Invalid},
        {"p naming another key", {{"p", other}, {"expiration", exp}}, LinkError::Invalid},
        {"no p", {{"expiration", exp}}, LinkError::Invalid},
        {"no expiration", {{"p", me}}, LinkError::Invalid},
        {"two expirations", {{"p", me}, {"expiration", exp}, {"expiration", exp}}, LinkError::Invalid},
        {"minus sign", {{"p", me}, {"expiration", "-" + exp}}, LinkError::Expiration},
        {"empty", {{"p", me}, {"expiration", ""}}, LinkError::Expiration},
        {"exponent", {{"p", me}, {"expiration", "1.7e9"}}, LinkError::Expiration},
    };
    for (const auto& c : cases) {
        auto r = check_addressed_event(f.signed_with_tags(c.tags), me, kind_control_request, now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expect) << c.what;
    }
    // A one-string unknown tag is ignored and one leading plus on the expiration is read. The same
    // tags under the reply kind are Invalid.
    EXPECT_TRUE(check_addressed_event(f.signed_with_tags({{"x"}, {"p", me}, {"expiration", "+" + exp}}), me,
                                      kind_control_request, now));
    EXPECT_EQ(check_addressed_event(f.signed_with_tags({{"p", me}, {"expiration", exp}}), me, kind_control_reply, now)
                  .error(),
              LinkError::Invalid);
}

TEST(ControlRequest, TimeWindows) {
    Fixture f;
    const std::string me = f.node.public_key_hex();
    struct Case {
        std::int64_t created_offset;
        std::int64_t expiration_offset;
        bool pass;
    };
    // Rule traced: created <= now + 60 and now < expiration <= created + 30, with every failure
    // reported as Expiration. For example, {-30, 1} spans 31 seconds and fails, while {60, 90}
    // spans 30 and passes.
    const Case cases[] = {
        {0, 30, true},   {0, 31, false}, {0, 0, false},   {-29, 1, true},  {-30, 1, false},
        {-30, 0, false}, {60, 90, true}, {61, 90, false}, {60, 91, false}, {-61, 1, false},
    };
    for (const auto& c : cases) {
        std::uint64_t created = now + c.created_offset;
        Event e = f.signed_with_tags({{"p", me}, {"expiration", std::to_string(now + c.expiration_offset)}}, created);
        auto r = check_addressed_event(e, me, kind_control_request, now);
        EXPECT_EQ(bool(r), c.pass) << c.created_offset << " " << c.expiration_offset;
        if (!c.pass) {
            EXPECT_EQ(r.error(), LinkError::Expiration);
        }
    }
    // Saturating sums: an event at the end of time is judged without overflow.
    Event end = f.signed_with_tags({{"p", me}, {"expiration", std::to_string(UINT64_MAX)}}, UINT64_MAX - 10);
    EXPECT_TRUE(check_addressed_event(end, me, kind_control_request, UINT64_MAX - 20));
    // The signature is checked last.
    Event forged = f.signed_with_tags({{"p", me}, {"expiration", std::to_string(now + 30)}});
    // Flips the first signature character between '0' and '1', so it stays hex but no longer
    // verifies while tags and times still pass.
    forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
    EXPECT_EQ(check_addressed_event(forged, me, kind_control_request, now).error(), LinkError::Authenticity);
}

TEST(ControlRequest, JsonRules) {
    // The body text is 6 + 8184 + 2 = 8192 bytes and is accepted; the 8185 row makes it 8193 and
    // is refused.
    const std::string big_body = "{\"x\":\"" + std::string(8184, 'b') + "\"}";
    struct Case {
        std::string text;
        bool pass;
    };
    // Extra keys are ignored. The path must be an allowed one, compared case-sensitively. body
    // must be an object, v the integer 1, and the text valid UTF-8 JSON; the \xff row fails on
    // that.
    const Case cases[] = {
        {R"({"v":1,"path":"/v1/credentials","body":{},"extra":true})", true},
        {R"({"v":1,"path":"/v1/status","body":{}})", false},
        {R"({"v":1,"path":"/v1/grants","body":[]})", false},
        {R"({"v":1,"path":"/V1/grants","body":{}})", false},
        {R"({"v":1.0,"path":"/v1/grants","body":{}})", false},
        {R"({"v":"1","path":"/v1/grants","body":{}})", false},
        {R"({"path":"/v1/grants","body":{}})", false},
        {R"({"v":1,"path":"/v1/grants"})", false},
        {R"([1])", false},
        {"not json", false},
        {"{\"v\":1,\"path\":\"/v1/grants\",\"body\":" + big_body + "}", true},
        {"{\"v\":1,\"path\":\"/v1/grants\",\"body\":{\"x\":\"" + std::string(8185, 'b') + "\"}}", false},
        {"{\"v\":1,\"path\":\"/v1/grants\",\"body\":{\"x\":\"\xff\"}}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(read_control_call(as_bytes(c.text))), c.pass) << c.text;
    for (auto path : allowed_control_paths)
        EXPECT_TRUE(read_control_call(as_bytes("{\"v\":1,\"path\":\"" + std::string(path) + "\",\"body\":{}}")));
}

TEST(ControlRequest, OpenWholeRequest) {
    Fixture f;
    Event e = f.request(R"({"v":1,"path":"/v1/credentials","body":{"grant":"g"}})");
    auto r = open_control_request(f.node, e, now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, e.id);
    EXPECT_EQ(r->sender, f.app.public_key_hex());
    EXPECT_EQ(r->path, "/v1/credentials");
    EXPECT_EQ(r->body, json({{"grant", "g"}}));
    // The expiration comes from the tag set by request(): now + 30.
    EXPECT_EQ(r->expiration, now + 30);

    // Content lengths outside 132..21936 are refused before decoding.
    for (std::size_t n : {std::size_t{131}, std::size_t{21937}}) {
        Event bad = f.signed_with_tags({{"p", f.node.public_key_hex()}, {"expiration", std::to_string(now + 30)}});
        // Re-signed with the same tags and a content of n 'A's, so only its length is at issue.
        bad = sign_event(f.app, kind_control_request, bad.tags, std::string(n, 'A'), now).value();
        EXPECT_FALSE(open_control_request(f.node, bad, now)) << n;
    }
    // Sent to another node: the p tag does not match.
    EXPECT_EQ(open_control_request(identity_of('z'), e, now).error(), LinkError::Invalid);
    // Encrypted for someone else: the MAC fails.
    auto wrong_key = conversation_key(f.app, identity_of('z').public_key_hex()).value();
    auto payload =
        nip44_encrypt(as_bytes(R"({"v":1,"path":"/v1/grants","body":{}})"), wrong_key, bytes32_of(1)).value();
    Event misdirected =
        sign_event(f.app, kind_control_request, e.tags, base64_encode(payload, Base64::Standard), now).value();
    EXPECT_EQ(open_control_request(f.node, misdirected, now).error(), LinkError::Authenticity);
    // Unpadded base64 is not the canonical text form.
    Event unpadded = e;
    std::string content = e.content;
    while (!content.empty() && content.back() == '=') content.pop_back();
    // The check applies only when the base64 text had padding to strip, which depends on the
    // payload length.
    if (content != e.content) {
        unpadded = sign_event(f.app, kind_control_request, e.tags, content, now).value();
        EXPECT_EQ(open_control_request(f.node, unpadded, now).error(), LinkError::Encoding);
    }
}

TEST(ControlReply, SealedReplyReadsBackForTheRequester) {
    Fixture f;
    auto req = open_control_request(f.node, f.request(R"({"v":1,"path":"/v1/grants","body":{}})"), now).value();
    auto reply = seal_control_reply(f.node, req, ControlReply{200, json{{"ok", true}}}, now + 2);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(verify_event(*reply));
    EXPECT_EQ(reply->kind, kind_control_reply);
    EXPECT_EQ(reply->pubkey, f.node.public_key_hex());
    // The reply addresses the requester with p, links the request with e, and expires at its
    // creation time + 30: now + 2 + 30.
    EXPECT_EQ(reply->tags,
              (Tags{{"p", f.app.public_key_hex()}, {"e", req.id}, {"expiration", std::to_string(now + 32)}}));
    auto key = conversation_key(f.app, f.node.public_key_hex()).value();
    auto plain = nip44_decrypt(*base64_decode(reply->content, Base64::Standard), key);
    ASSERT_TRUE(plain);
    // The sealed plaintext has sorted keys and adds v:1 next to status and body.
    EXPECT_EQ(as_text(*plain), R"({"body":{"ok":true},"status":200,"v":1})");

    EXPECT_EQ(write_json(busy_reply().body), R"({"error":"Vemo is busy. Try again shortly."})");
    EXPECT_EQ(busy_reply().status, 429);
    EXPECT_TRUE(seal_control_reply(f.node, req, busy_reply(), now));
    // Refused replies: status below 200 or at 600, a non-object body, and a body of 8198 bytes of
    // text.
    for (const ControlReply& bad :
         {ControlReply{199, json::object()}, ControlReply{600, json::object()}, ControlReply{200, json::array()},
          ControlReply{200, json{{"x", std::string(8190, 'x')}}}}) {
        EXPECT_FALSE(is_publishable_reply(bad));
        EXPECT_EQ(seal_control_reply(f.node, req, bad, now).error(), LinkError::Invalid);
    }
    EXPECT_EQ(
        seal_control_reply(f.node, req, ControlReply{200, json::object()}, now, test_support::failing_random).error(),
        LinkError::Crypto);
}

// store keeps only 2xx statuses: 200 and 299 stay, while 404 and 429 are dropped. Storing an id
// again replaces its reply and expiry. purge(t) removes entries whose expiry is <= t, so now + 19
// keeps "a" at now + 20, and now + 20 removes it.
TEST(ControlReply, ReplayCacheKeepsOnly2xxUntilExpiry) {
    ReplayCache cache;
    Event reply;
    reply.content = "r1";
    cache.store("a", reply, 200, now + 10);
    cache.store("b", reply, 404, now + 10);
    cache.store("c", reply, 429, now + 10);
    EXPECT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(cache.find("b"), nullptr);
    EXPECT_EQ(cache.find("c"), nullptr);
    reply.content = "r2";
    cache.store("a", reply, 299, now + 20);
    EXPECT_EQ(cache.find("a")->content, "r2");
    cache.purge(now + 19);
    EXPECT_EQ(cache.size(), 1u);
    cache.purge(now + 20);
    EXPECT_EQ(cache.size(), 0u);

    // The cache holds at most 1024 entries. Once full, a store under a new id is dropped, and a
    // purge frees room again.
    for (int i = 0; i < 1024; ++i) cache.store("id" + std::to_string(i), reply, 200, now + 10);
    EXPECT_TRUE(cache.full());
    cache.store("one-more", reply, 200, now + 10);
    EXPECT_EQ(cache.size(), 1024u);
    cache.purge(now + 10);
    EXPECT_FALSE(cache.full());
}

}  // namespace
}  // namespace vemo::link
