// Signed requests made by an independent client: a Node.js script signs kind 27235 events with
// nostr-tools and sends them over HTTP; every check of the signature has a case on each side of
// its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/hex.hpp"
#include "http_fixture.hpp"
#include "link/identity_for_tests.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

using namespace test;

// The client's secret key. It is sent to the script in the plan and is also the source of the
// owner key the store is built with, so both sides agree on one identity.
const std::string secret_hex = "7f3c7ee965dee50f6afebc6e38a277f7e53637f0c5f2e506611e37cbc9783b40";

// Derives the public key from the same secret, so the store accepts exactly the events the script
// signs; it dereferences the decode and identity results without checking them.
std::string client_pubkey() {
    auto secret = hex_decode_fixed<32>(secret_hex);
    auto identity = link::identity_from_secret_key(*secret);
    return identity->public_key_hex();
}

// Builds a store whose owner is the client's key, already marked ready. An audience is set only
// when one is given, and the second test uses that to require an aud tag.
AccessStore store_for_client(std::optional<std::string> audience) {
    auto config = AccessConfig::create("https://node.example.com", "https://app.example.com/pair", client_pubkey(),
                                       Bytes(32, 'k'), std::nullopt);
    config->ready = true;
    config->audience = std::move(audience);
    return AccessStore(std::move(*config));
}

// One scenario for the script. The number of statuses decides how many times the same signed
// request is sent.
struct Expect {
    std::string name;
    json request;                     // the signed request the script makes (without "name")
    std::vector<int> statuses;        // one per reply
    // check indexes bodies by reply, so bodies needs as many entries as statuses; the offer case
    // is the exception, and its bodies are filled in before checking.
    std::vector<std::string> bodies;  // exact, or error sentences wrapped by error_body
};

class SignedClient : public ::testing::Test {
protected:
    // Skips rather than fails when node or nostr-tools is absent, so a build without the JS tools
    // still passes.
    void SetUp() override {
        node_ = find_node();
        if (!node_) GTEST_SKIP() << "node is not installed; the independent client needs it";
        if (access((source_dir() + "/tests/js/node_modules/nostr-tools/package.json").c_str(), R_OK) != 0)
            GTEST_SKIP() << "nostr-tools is not installed in tests/js (run scripts/setup)";
    }

    // Requests go to base on the local port but are signed for endpoint, the address the store was
    // configured with. now is the same fixed time the server's clock reports, so each case's
    // offset is counted from the server's own time.
    json run(std::uint16_t port, const std::vector<Expect>& cases, std::optional<std::string> audience) {
        json plan = {{"base", "http://127.0.0.1:" + std::to_string(port)},
                     {"endpoint", "https://node.example.com"},
                     {"now", fixed_now},
                     {"secret", secret_hex},
                     {"cases", json::array()}};
        if (audience) plan["audience"] = *audience;
        for (const auto& c : cases) {
            json request = c.request;
            request["name"] = c.name;
            // repeat is added only for multi-reply cases: the replay case has two statuses, so the
            // script sends that one event twice.
            if (c.statuses.size() > 1) request["repeat"] = c.statuses.size();
            plan["cases"].push_back(request);
        }
        ProcessOptions opts;
        opts.env = current_environment();
        opts.stdin_text = write_json(plan);
        opts.timeout = std::chrono::milliseconds(60000);
        auto r = run_process({*node_, source_dir() + "/tests/js/owner_api/signed_client.mjs"}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        auto out = parse_json(r.out, 64);
        EXPECT_TRUE(out) << r.out;
        // On unparsable output it returns an empty array, so check's size assertion reports the
        // failure instead of indexing past the end.
        return out ? *out : json::array();
    }

    // Besides the exact status and body, every reply's header order is checked, so an error reply
    // must keep the same headers as a success.
    void check(const json& results, const std::vector<Expect>& cases) {
        ASSERT_EQ(results.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const json& replies = results[i]["replies"];
            ASSERT_EQ(replies.size(), cases[i].statuses.size());
            for (std::size_t k = 0; k < replies.size(); ++k) {
                EXPECT_EQ(replies[k]["status"], cases[i].statuses[k]);
                EXPECT_EQ(replies[k]["body"], cases[i].bodies[k]);
                RawReply seen;
                seen.status = replies[k]["status"];
                for (const auto& h : replies[k]["headers"]) {
                    std::string name = h[0];
                    // Header names are lower-cased first, so the order check does not depend on
                    // how the script's HTTP client spells them.
                    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    seen.headers.emplace_back(name, h[1]);
                }
                expect_header_order(seen);
            }
        }
    }

    std::optional<std::string> node_;
};

const std::string listed = R"({"pairings":[]})";
const std::string required = error_body("Approval required.");
const std::string expired = error_body("Approval expired. Try again.");
const json list = {{"path", "/v1/pairings/list"}};

// Returns a copy of request with the keys of more merged in, overriding any key already present;
// list itself stays unchanged for later cases.
json with(json request, const json& more) {
    request.update(more);
    return request;
}

// Each limit is tested from both sides: 60 s old or ahead passes and 61 s fails, eight tags pass
// and a ninth fails. Some refusals answer "required" and others "expired", so the body also shows
// which reply a check gives.
TEST_F(SignedClient, EachCheckOnBothSidesOfItsLimit) {
    TestServer server(store_for_client(std::nullopt), relaxed_limits(), fixed_clock());
    const std::string url = "https://node.example.com/v1/pairings/list";
    json four_extra = json::array(), five_extra = json::array();
    for (int i = 0; i < 4; ++i) four_extra.push_back({"x", "y"});
    // five_extra is four_extra plus one more tag, so the two cases differ by exactly one tag.
    five_extra = four_extra;
    five_extra.push_back({"x", "y"});
    const std::vector<Expect> cases = {
        {"owner lists pairings", list, {200}, {listed}},
        {"owner asks for an offer", {{"path", "/v1/pairings"}}, {200}, {}},
        {"unknown grant",
         {{"path", "/v1/credentials"}, {"body", R"({"grant":")" + std::string(43, 'G') + R"("})"}},
         {403},
         {error_body("Call access has expired.")}},
        {"60 s old", with(list, {{"offset", -60}}), {200}, {listed}},
        {"60 s ahead", with(list, {{"offset", 60}}), {200}, {listed}},
        {"61 s old", with(list, {{"offset", -61}}), {401}, {expired}},
        {"61 s ahead", with(list, {{"offset", 61}}), {401}, {expired}},
        {"repeated u tag", with(list, {{"addTags", json::array({{"u", url}})}}), {401}, {required}},
        {"eight tags", with(list, {{"addTags", four_extra}}), {200}, {listed}},
        {"ninth tag", with(list, {{"addTags", five_extra}}), {401}, {expired}},
        {"tag of three strings", with(list, {{"addTags", json::array({{"x", "y", "z"}})}}), {401}, {expired}},
        {"payload of another body", with(list, {{"payloadOf", R"({"x":1})"}}), {401}, {required}},
        {"payload in upper-case hex", with(list, {{"upperPayload", true}}), {401}, {required}},
        {"tampered body", with(list, {{"sendBody", "{ }"}}), {401}, {required}},
        {"nonce missing", with(list, {{"dropTags", json::array({"nonce"})}}), {401}, {required}},
        {"method missing", with(list, {{"dropTags", json::array({"method"})}}), {401}, {required}},
        {"no tags", with(list, {{"tags", json::array()}}), {401}, {required}},
        {"other kind", with(list, {{"kind", 1}}), {401}, {expired}},
        {"content not empty", with(list, {{"content", "x"}}), {401}, {expired}},
        {"base64 without padding", with(list, {{"after", "stripPadding"}}), {401}, {required}},
        {"base64 with stray bits", with(list, {{"after", "strayBits"}}), {401}, {required}},
        {"scheme in lower case", with(list, {{"after", "lowerScheme"}}), {401}, {required}},
        {"two spaces after the scheme", with(list, {{"after", "twoSpaces"}}), {401}, {required}},
        {"pubkey in upper-case hex", with(list, {{"after", "upperPubkey"}}), {401}, {expired}},
        {"id in upper-case hex", with(list, {{"after", "upperId"}}), {401}, {expired}},
        {"id of another event", with(list, {{"after", "flipId"}}), {401}, {expired}},
        {"signature in upper-case hex", with(list, {{"after", "upperSig"}}), {200}, {listed}},
        {"signature of another event", with(list, {{"after", "flipSig"}}), {401}, {required}},
        {"event as an array", with(list, {{"after", "arrayForm"}}), {200}, {listed}},
        {"aud ignored without an audience", with(list, {{"addTags", json::array({{"aud", "z"}})}}), {200}, {listed}},
        {"replay", list, {200, 401}, {listed, expired}},
    };
    // No audience is passed, so the script sends no aud tag unless a case adds one, and the server
    // ignores one that is added.
    auto results = run(server.port(), cases, std::nullopt);
    // The offer's body differs every time; check its shape apart.
    ASSERT_GE(results.size(), 2u);
    // The offer is the second case, so its body is found at results[1]; only the url prefix is
    // checked, and the body is then blanked on both sides so that check compares "" with "".
    auto offer = parse_json(std::string(results[1]["replies"][0]["body"]));
    ASSERT_TRUE(offer);
    EXPECT_TRUE(std::string((*offer)["url"]).starts_with("https://app.example.com/pair#vemo="));
    results[1]["replies"][0]["body"] = "";
    // The offer case was declared with no bodies, which check would index past the end; this gives
    // it one empty body to match the blanked reply.
    std::vector<Expect> expected = cases;
    expected[1].bodies = {""};
    check(results, expected);
}

// With an audience in the plan, the script adds a matching aud tag unless keepAud is false. The
// cases cover a missing aud tag, a foreign one and a duplicate, and each of those is refused with
// "required".
TEST_F(SignedClient, AudienceOfAPrivateNode) {
    TestServer server(store_for_client("node-audience"), relaxed_limits(), fixed_clock());
    const std::vector<Expect> cases = {
        {"aud given", list, {200}, {listed}},
        {"aud missing", with(list, {{"keepAud", false}}), {401}, {required}},
        {"aud of another node",
         with(list, {{"keepAud", false}, {"addTags", json::array({{"aud", "other"}})}}),
         {401},
         {required}},
        {"aud given twice", with(list, {{"addTags", json::array({{"aud", "node-audience"}})}}), {401}, {required}},
    };
    check(run(server.port(), cases, "node-audience"), cases);
}

}  // namespace
}  // namespace vemo
