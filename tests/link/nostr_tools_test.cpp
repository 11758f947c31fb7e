// Differential tests against nostr-tools, an independent implementation the app side uses:
// events it signs verify here with the same id, ours verify there, and NIP-44 payloads
// decrypt in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "helpers.hpp"
#include "link/nip44.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::link {
namespace {

using test_support::identity_of;

// Texts that stress the id serialisation: every escape, raw DEL, a solidus, é and U+2028.
const std::vector<std::string> tricky = {
    "plain",
    "\x01\x02\x1f controls\b\f\n\r\t",
    "quote \" backslash \\ solidus / del \x7f",
    "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 line separator \xE2\x80\xA9 \xF0\x9F\x98\x80",
    "",
};

// Runs tests/js/link/nostr.mjs under Node. The JSON request goes in on stdin and stdout is parsed
// as JSON. Tests skip when node or nostr-tools is missing.
class NostrTools : public ::testing::Test {
protected:
    void SetUp() override {
        node_ = test_support::find_node();
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!node_) GTEST_SKIP() << "node is not installed; the nostr-tools comparison needs it";
        if (access((test::source_dir() + "/tests/js/node_modules/nostr-tools/package.json").c_str(), R_OK) != 0)
            GTEST_SKIP() << "nostr-tools is not installed in tests/js (run scripts/setup)";
    }

    // The checks here are non-fatal. On failure it returns null JSON, so the size ASSERTs in the
    // callers stop the test.
    json run(const json& request) {
        test::ProcessOptions opts;
        opts.env = test::current_environment();
        opts.stdin_text = write_json(request);
        opts.cwd = test::source_dir() + "/tests/js";
        auto r = test::run_process({*node_, test::source_dir() + "/tests/js/link/nostr.mjs"}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        auto parsed = parse_json(r.out);
        EXPECT_TRUE(parsed) << r.out;
        return parsed ? *parsed : json();
    }

    std::optional<std::string> node_;
    // The JavaScript side's secret key, and ours.
    const std::string js_secret = std::string(62, '1') + "23";
    const NodeIdentity ours = identity_of('o');
};

// Each tricky text becomes both the content and a tag value. Another tag adds a solidus and DEL,
// so the escaping differences would show up.
TEST_F(NostrTools, TheirEventsVerifyHereWithTheSameId) {
    json templates = json::array();
    for (const auto& text : tricky)
        templates.push_back({{"kind", 24181},
                             {"created_at", 1700000000},
                             {"content", text},
                             {"tags", json::array({json::array({"p", text}), json::array({"t", "/", "\x7f"})})}});
    json out = run({{"secret", js_secret}, {"peer", ours.public_key_hex()}, {"sign", templates}});
    ASSERT_EQ(out["signed"].size(), tricky.size());
    for (const auto& j : out["signed"]) {
        auto e = event_from_json(j);
        ASSERT_TRUE(e) << j.dump();
        EXPECT_EQ(e->pubkey, out["pubkey"]);
        // Recomputing the id here gives the JavaScript id, so both serialisations agree byte for
        // byte.
        EXPECT_EQ(hex_lower(*event_id(*e)), e->id) << j.dump();
        EXPECT_TRUE(verify_event(*e)) << j.dump();
        // A mutated copy is refused.
        Event changed = *e;
        changed.content += " ";
        EXPECT_EQ(verify_event(changed).error(), LinkError::Authenticity);
        Event resigned = *e;
        // Changing one hex digit keeps the signature well-formed, so the refusal is Authenticity
        // rather than Encoding.
        resigned.sig[10] = resigned.sig[10] == 'a' ? 'b' : 'a';
        EXPECT_EQ(verify_event(resigned).error(), LinkError::Authenticity);
    }
}

TEST_F(NostrTools, OurEventsVerifyThere) {
    json events = json::array();
    std::vector<std::string> ids;
    for (const auto& text : tricky) {
        Event e = sign_event(ours, 24182, {{"p", text}, {"e", "/", "\x7f"}}, text, 1700000000).value();
        ids.push_back(e.id);
        events.push_back(event_to_json(e));
    }
    // The content is changed after signing, so the last result must come back not ok.
    Event bad = sign_event(ours, 1, {}, "x", 1).value();
    bad.content = "y";
    events.push_back(event_to_json(bad));
    json out = run({{"secret", js_secret}, {"peer", ours.public_key_hex()}, {"verify", events}});
    ASSERT_EQ(out["verified"].size(), tricky.size() + 1);
    for (std::size_t i = 0; i < tricky.size(); ++i) {
        // Results come back in request order, one per event.
        EXPECT_TRUE(out["verified"][i]["ok"].get<bool>()) << i;
        EXPECT_EQ(out["verified"][i]["id"], ids[i]) << i;
    }
    EXPECT_FALSE(out["verified"][tricky.size()]["ok"].get<bool>());
}

TEST_F(NostrTools, Nip44BothWays) {
    // Their side first, to learn their public key, then ours to them.
    std::vector<std::string> plaintexts = tricky;
    // The empty text is swapped for the largest plaintext, 16384 bytes, because empty plaintext
    // cannot be encrypted.
    plaintexts.back() = std::string(16384, 'x');
    plaintexts.push_back(R"({"v":1,"path":"/v1/credentials","body":{}})");
    json encrypt = json::array();
    for (const auto& p : plaintexts) encrypt.push_back({{"plaintext", p}});
    // The last request gives a nonce of 64 '7' digits. It matches the 0x77 fill below, so both
    // sides produce comparable payloads.
    encrypt.push_back({{"plaintext", "fixed nonce"}, {"nonce", std::string(64, '7')}});
    json out = run({{"secret", js_secret}, {"peer", ours.public_key_hex()}, {"encrypt", encrypt}});
    const std::string theirs = out["pubkey"];
    auto key = conversation_key(ours, theirs).value();
    ASSERT_EQ(out["encrypted"].size(), plaintexts.size() + 1);
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
        auto payload = base64_decode(out["encrypted"][i].get<std::string>(), Base64::Standard);
        ASSERT_TRUE(payload) << i;
        auto plain = nip44_decrypt(*payload, key);
        ASSERT_TRUE(plain) << i;
        EXPECT_EQ(as_text(*plain), plaintexts[i]) << i;
    }
    // Same key and nonce give the same payload on both sides.
    Bytes32 nonce{};
    nonce.fill(0x77);
    auto fixed = nip44_encrypt(as_bytes("fixed nonce"), key, nonce).value();
    // With the key and nonce equal, the payloads must be identical, not just decryptable.
    EXPECT_EQ(base64_encode(fixed, Base64::Standard), out["encrypted"][plaintexts.size()]);

    json payloads = json::array();
    for (std::size_t i = 0; i < plaintexts.size(); ++i) {
        Bytes32 n{};
        // Each payload gets its own nonce, filled with i + 1.
        n.fill(static_cast<std::uint8_t>(i + 1));
        payloads.push_back(base64_encode(nip44_encrypt(as_bytes(plaintexts[i]), key, n).value(), Base64::Standard));
    }
    json back = run({{"secret", js_secret}, {"peer", ours.public_key_hex()}, {"decrypt", payloads}});
    ASSERT_EQ(back["decrypted"].size(), plaintexts.size());
    for (std::size_t i = 0; i < plaintexts.size(); ++i) EXPECT_EQ(back["decrypted"][i], plaintexts[i]) << i;
}

}  // namespace
}  // namespace vemo::link
