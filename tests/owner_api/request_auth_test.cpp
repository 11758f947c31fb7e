// Signed request checks, one broken part at a time, in the order the node checks them.
#include <gtest/gtest.h>

#include <functional>

#include "access/checks.hpp"
#include "access/store.hpp"
#include "common/base64.hpp"
#include "service/owner_api/request_auth.hpp"
#include "test_signer.hpp"

namespace vemo {
namespace {

using test::fixed_now;

using test::AuthDraft;
using test::TestSigner;

// Drafts sign the full address in url, while authorize_request is given only path. The cases below
// refuse any u tag other than endpoint joined with path, so these values must agree with the
// endpoint passed to make_store.
constexpr std::string_view endpoint = "https://node.example.com";
constexpr std::string_view path = "/v1/credentials";
constexpr std::string_view body = R"({"grant":"x"})";
const std::string url = std::string(endpoint) + std::string(path);

// owner's key is configured as the node's owner in make_store. stranger, signer 2, holds no
// pairing or grant. Each key pair is a function-local static, so it is built once for the whole
// test binary.
const TestSigner& owner() {
    static TestSigner s(1);
    return s;
}
const TestSigner& stranger() {
    static TestSigner s(2);
    return s;
}

// Each test builds its own store, so seen_requests starts empty. The audience is set after create,
// so only the audience test turns the aud requirement on. EXPECT_TRUE is used rather than
// ASSERT_TRUE because gtest's ASSERT macros work only in functions returning void.
AccessStore make_store(std::optional<std::string> audience = std::nullopt) {
    auto config = AccessConfig::create("https://node.example.com", "https://app.example.com/pair", owner().pubkey(),
                                       Bytes(32, 'k'), std::nullopt);
    EXPECT_TRUE(config) << config.error().message;
    config->audience = std::move(audience);
    return AccessStore(std::move(*config));
}

// Every refusal here carries status 401 and one of these two sentences. Header, JSON, tag-binding
// and signature failures get required. The time window, replays and the event's own form (kind,
// content, pubkey form, tag count and sizes, id) get expired.
constexpr std::string_view required = "Approval required.";
constexpr std::string_view expired = "Approval expired. Try again.";

// header is a function, so each case builds its header inside the loop, after its SCOPED_TRACE is
// set. An empty message means the case must be accepted.
struct Case {
    const char* name;
    std::function<std::string()> header;  // built against `fixed_now`, `url` and `body`
    std::string_view message;             // empty: accepted
};

// The change is applied before signing, so the signature stays valid over the altered draft. Each
// refusal therefore comes from the field under test, not from a broken signature.
std::string signed_with(std::function<void(AuthDraft&)> change) {
    AuthDraft d = AuthDraft::request(url, body, fixed_now);
    change(d);
    return test::auth_header(stranger(), d);
}

// Signs d, then edits the event's JSON before it is encoded.
std::string edited_json(std::function<void(json&)> edit) {
    AuthDraft d = AuthDraft::request(url, body, fixed_now);
    json v = test::event_json(d, test::sign_draft(stranger(), d));
    // Edits made here come after signing. Cases that keep a value but change its JSON type, such
    // as created_at written as a float, reach the parser's type checks.
    edit(v);
    return test::auth_header_for_json(write_json(v));
}

// A '0' becomes '1' and any other digit becomes '0', so the result always differs at exactly that
// index and stays lowercase hex. For "a3" with at 0 it gives "03". at must be below hex.size().
std::string flip_hex(std::string hex, std::size_t at) {
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

TEST(AuthorizeRequest, EachCheckRefusesWithItsSentence) {
    const std::string tag512(512, 'a');
    // The boundary pairs pin the clock window: created_at 60 s either side of fixed_now is
    // accepted, and 61 s either side is refused, so the window is inclusive at plus and minus 60.
    const std::vector<Case> cases = {
        {"well formed", [] { return signed_with([](AuthDraft&) {}); }, ""},
        {"60 s old", [] { return signed_with([](AuthDraft& d) { d.created_at = fixed_now - 60; }); }, ""},
        {"60 s ahead", [] { return signed_with([](AuthDraft& d) { d.created_at = fixed_now + 60; }); }, ""},
        {"61 s old", [] { return signed_with([](AuthDraft& d) { d.created_at = fixed_now - 61; }); }, expired},
        {"61 s ahead", [] { return signed_with([](AuthDraft& d) { d.created_at = fixed_now + 61; }); }, expired},
        {"prefix in lower case", [] { return "n" + signed_with([](AuthDraft&) {}).substr(1); }, required},
        {"two spaces after the scheme",
         [] {
             auto h = signed_with([](AuthDraft&) {});
             // "Nostr" is five characters, so index 5 sits just after the scheme and the header
             // gains a second space.
             return h.insert(5, " ");
         },
         required},
        {"scheme alone", [] { return std::string("Nostr"); }, required},
        {"base64 without padding",
         [] {
             AuthDraft d = AuthDraft::request(url, body, fixed_now);
             // Spaces are appended until the JSON length is not a multiple of 3, so the base64
             // must end in one or two '='. A 100-byte text (100 % 3 == 1) ends in "==". Stripping
             // the '=' leaves only the missing padding at fault, since white space around the
             // event is accepted in a later case.
             std::string text = write_json(test::event_json(d, test::sign_draft(stranger(), d)));
             while (text.size() % 3 == 0) text += ' ';
             std::string h = test::auth_header_for_json(text);
             while (h.back() == '=') h.pop_back();
             return h;
         },
         required},
        {"base64 with stray bits", [] { return std::string("Nostr e3x="); }, required},
        {"url-safe alphabet", [] { return std::string("Nostr e30-"); }, required},
        {"not JSON", [] { return test::auth_header_for_json("{\"kind\":27235"); }, required},
        {"trailing text after the event", [] { return test::auth_header_for_json("[] x"); }, required},
        {"member given twice",
         [] {
             AuthDraft d = AuthDraft::request(url, body, fixed_now);
             auto text = write_json(test::event_json(d, test::sign_draft(stranger(), d)));
             // Index 1 is just after the opening brace, so a second content member is added ahead
             // of the signed one, and only the repetition is at fault.
             text.insert(1, "\"content\":\"\",");
             return test::auth_header_for_json(text);
         },
         required},
        {"member missing", [] { return edited_json([](json& v) { v.erase("sig"); }); }, required},
        {"kind as text", [] { return edited_json([](json& v) { v["kind"] = "27235"; }); }, required},
        {"created_at as float", [] { return edited_json([](json& v) { v["created_at"] = 1.0 * fixed_now; }); },
         required},
        {"negative created_at", [] { return edited_json([](json& v) { v["created_at"] = -1; }); }, required},
        {"tag holding a number", [] { return edited_json([](json& v) { v["tags"][0][1] = 1; }); }, required},
        {"other kind", [] { return signed_with([](AuthDraft& d) { d.kind = 27236; }); }, expired},
        {"content not empty", [] { return signed_with([](AuthDraft& d) { d.content = "x"; }); }, expired},
        {"upper-case pubkey",
         [] {
             return signed_with([](AuthDraft& d) {
                 // The key is the signer's own, only upper-cased, so this refusal shows the pubkey
                 // must be lowercase hex.
                 d.pubkey = stranger().pubkey();
                 for (char& c : d.pubkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             });
         },
         expired},
        {"short pubkey", [] { return signed_with([](AuthDraft& d) { d.pubkey = std::string(63, 'a'); }); }, expired},
        {"no tags", [] { return signed_with([](AuthDraft& d) { d.tags.clear(); }); }, required},
        {"eight tags", [] { return signed_with([](AuthDraft& d) {
                                // The draft's first four tags are u, method, payload and nonce, at
                                // indices 0 to 3 in these cases. Resizing to 8 adds four filler
                                // tags and is accepted; 9 in the next case is refused.
                                d.tags.resize(8, {"x", "y"});
                            }); }, ""},
        {"nine tags", [] { return signed_with([](AuthDraft& d) {
                               d.tags.resize(9, {"x", "y"});
                           }); }, expired},
        {"tag of one string", [] { return signed_with([](AuthDraft& d) { d.tags.push_back({"x"}); }); }, expired},
        {"tag of three strings", [] { return signed_with([](AuthDraft& d) {
                                          // A tag must hold exactly two strings: one string and
                                          // three strings are refused alike.
                                          d.tags.push_back({"x", "y", "z"});
                                      }); },
         expired},
        {"tag string of 512 bytes",
         [] { return signed_with([](AuthDraft& d) {
                  // 512 bytes is accepted as a tag string, and the next case at 513 bytes is
                  // refused.
                  d.tags.push_back({"x", std::string(512, 'a')});
              }); }, ""},
        {"tag string of 513 bytes",
         [] { return signed_with([](AuthDraft& d) {
                  d.tags.push_back({"x", std::string(513, 'a')});
              }); }, expired},
        {"u tag repeated with the same value",
         [] { return signed_with([](AuthDraft& d) {
                  // Even an exact second copy of the u tag is refused, so the u tag must occur
                  // exactly once.
                  d.tags.push_back({"u", url});
              }); }, required},
        {"u tag of another path",
         [] { return signed_with([](AuthDraft& d) { d.tags[0][1] = std::string(endpoint) + "/v1/grants"; }); },
         required},
        {"u tag with a trailing slash", [] { return signed_with([](AuthDraft& d) { d.tags[0][1] += "/"; }); },
         required},
        {"method GET", [] { return signed_with([](AuthDraft& d) { d.tags[1][1] = "GET"; }); }, required},
        {"method missing", [] { return signed_with([](AuthDraft& d) { d.tags.erase(d.tags.begin() + 1); }); },
         required},
        {"payload of another body",
         [] { return signed_with([](AuthDraft& d) { d.tags[2][1] = test::sha256_text_hex("{}"); }); }, required},
        {"payload in upper-case hex",
         [] {
             return signed_with([](AuthDraft& d) {
                 // The payload tag must be the lowercase hex SHA-256 of the body; the same digest
                 // in upper case is refused.
                 for (char& c : d.tags[2][1]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             });
         },
         required},
        {"nonce missing", [] { return signed_with([](AuthDraft& d) { d.tags.pop_back(); }); }, required},
        {"nonce of 42 characters", [] { return signed_with([](AuthDraft& d) { d.tags[3][1].pop_back(); }); }, required},
        {"nonce with a plus", [] { return signed_with([](AuthDraft& d) { d.tags[3][1][0] = '+'; }); }, required},
        {"nonce given twice", [] { return signed_with([](AuthDraft& d) { d.tags.push_back(d.tags[3]); }); }, required},
        {"aud ignored without an audience",
         [] { return signed_with([](AuthDraft& d) {
                  // With no audience configured, an aud tag of any value is accepted.
                  d.tags.push_back({"aud", "z"});
              }); }, ""},
        {"id of another event", [] { return edited_json([](json& v) { v["id"] = flip_hex(v["id"], 5); }); }, expired},
        {"id in upper case",
         [] {
             return edited_json([](json& v) {
                 std::string id = v["id"];
                 for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 // Upper-casing the id is refused, while the same change to sig in the next case
                 // is accepted. The signature hex is read without regard to case; the id's is not.
                 v["id"] = id;
             });
         },
         expired},
        {"signature in upper case",
         [] {
             return edited_json([](json& v) {
                 std::string sig = v["sig"];
                 for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 v["sig"] = sig;
             });
         },
         ""},
        {"signature of another event", [] { return edited_json([](json& v) { v["sig"] = flip_hex(v["sig"], 7); }); },
         required},
        {"signature too short",
         [] { return edited_json([](json& v) { v["sig"] = std::string(v["sig"]).substr(0, 126); }); }, required},
        {"signature not hex", [] { return edited_json([](json& v) { v["sig"] = std::string(128, 'g'); }); }, required},
        {"pubkey not on the curve", [] { return signed_with([](AuthDraft& d) { d.pubkey = std::string(64, 'f'); }); },
         required},
        {"seven values as an array",
         [] {
             AuthDraft d = AuthDraft::request(url, body, fixed_now);
             auto e = test::sign_draft(stranger(), d);
             // The array form gives kind, created_at, tags, content, pubkey, id and sig in this
             // order, and is accepted with exactly seven values. The next case adds an eighth
             // value and is refused.
             json a = json::array({d.kind, d.created_at, d.tags, d.content, e.pubkey, e.id, e.sig});
             return test::auth_header_for_json(write_json(a));
         },
         ""},
        {"eight values as an array",
         [] {
             AuthDraft d = AuthDraft::request(url, body, fixed_now);
             auto e = test::sign_draft(stranger(), d);
             json a = json::array({d.kind, d.created_at, d.tags, d.content, e.pubkey, e.id, e.sig, 1});
             return test::auth_header_for_json(write_json(a));
         },
         required},
        {"white space around the event",
         [] {
             AuthDraft d = AuthDraft::request(url, body, fixed_now);
             // White space before and after the JSON is accepted, which is what lets the padding
             // case lengthen its text with spaces.
             return test::auth_header_for_json(" \n" +
                                               write_json(test::event_json(d, test::sign_draft(stranger(), d))) + " ");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessStore store = make_store();
        auto result = authorize_request(store, path, body, c.header(), fixed_now);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // On success authorize_request returns the signer's pubkey and records the event once;
            // a refusal records nothing.
            EXPECT_EQ(*result, stranger().pubkey());
            EXPECT_EQ(store.seen_requests.size(), 1u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().status, 401);
            EXPECT_EQ(result.error().message, c.message);
            EXPECT_TRUE(store.seen_requests.empty());
        }
    }
}

TEST(AuthorizeRequest, TamperedBodyNoLongerMatchesThePayload) {
    AccessStore store = make_store();
    // The header is signed over the body {"grant":"x"}, but the request carries "y", so the
    // payload digest no longer matches.
    auto header = test::auth_header(stranger(), AuthDraft::request(url, body, fixed_now));
    auto result = authorize_request(store, path, R"({"grant":"y"})", header, fixed_now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, required);
}

TEST(AuthorizeRequest, EmptyBodyIsSignedWithTheDigestOfNothing) {
    AccessStore store = make_store();
    // The payload tag holds the digest of zero bytes. The check after pins the helper to the
    // well-known SHA-256 of empty input.
    auto header = test::auth_header(stranger(), AuthDraft::request(url, "", fixed_now));
    EXPECT_TRUE(authorize_request(store, path, "", header, fixed_now));
    EXPECT_EQ(test::sha256_text_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AuthorizeRequest, AudienceMustMatchWhenTheNodeHasOne) {
    struct AudCase {
        std::vector<std::vector<std::string>> extra;
        bool accepted;
    };
    // With an audience set, exactly one aud tag equal to it is required. No aud tag, another
    // value, or the right value given twice are each refused.
    const std::vector<AudCase> cases = {
        {{{"aud", "node-audience"}}, true},
        {{}, false},
        {{{"aud", "other"}}, false},
        {{{"aud", "node-audience"}, {"aud", "node-audience"}}, false},
    };
    for (const auto& c : cases) {
        AccessStore store = make_store("node-audience");
        AuthDraft d = AuthDraft::request(url, body, fixed_now);
        for (const auto& t : c.extra) d.tags.push_back(t);
        auto result = authorize_request(store, path, body, test::auth_header(stranger(), d), fixed_now);
        EXPECT_EQ(static_cast<bool>(result), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().message, required);
        }
    }
}

TEST(AuthorizeRequest, AnEventPassesOnceWhileItIsKept) {
    AccessStore store = make_store();
    // The event is created 10 s before fixed_now, so it is kept until fixed_now + 50. The repeat
    // at fixed_now + 5 is still inside the time window, so only the replay record refuses it.
    auto header = test::auth_header(stranger(), AuthDraft::request(url, body, fixed_now - 10));
    ASSERT_TRUE(authorize_request(store, path, body, header, fixed_now));
    auto again = authorize_request(store, path, body, header, fixed_now + 5);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, expired);
    // Kept until created_at + 60; the sweep drops it after that, by which time the time check
    // refuses the event anyway.
    store.sweep_expired(fixed_now + 50);
    // The id is recomputed by signing the same draft again; this works because the id depends only
    // on the event's contents.
    EXPECT_EQ(store.seen_requests.count(test::sign_draft(stranger(), AuthDraft::request(url, body, fixed_now - 10)).id),
              1u);
    // At fixed_now + 51 the event is 61 s old and the sweep drops it; by then the time check alone
    // refuses the header.
    store.sweep_expired(fixed_now + 51);
    EXPECT_TRUE(store.seen_requests.empty());
}

// The check without the lock and the record under it read the clock apart: a copy that passed
// the time check at the window's last second, then waited for the lock while a sweep dropped
// the first acceptance, must still be refused.
TEST(AuthorizeRequest, ACopyThatAgedPastTheWindowBeforeTheLockIsRefused) {
    AccessStore store = make_store();
    auto header = test::auth_header(stranger(), AuthDraft::request(url, body, fixed_now - 10));
    ASSERT_TRUE(authorize_request(store, path, body, header, fixed_now));
    AuthTarget target{store.config.endpoint, std::nullopt};
    // check_auth_event takes a target, not the store. At fixed_now + 50 the event is exactly 60 s
    // old and still inside the window.
    auto checked = check_auth_event(target, path, body, header, fixed_now + 50);
    ASSERT_TRUE(checked);
    store.sweep_expired(fixed_now + 51);
    ASSERT_TRUE(store.seen_requests.empty());
    // record_auth_event applies its own time check. At fixed_now + 51 the event is 61 s old, so it
    // is refused with expired even though the table is empty, and nothing is recorded.
    auto late = record_auth_event(store, *checked, Standing::nobody, fixed_now + 51);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, expired);
    EXPECT_TRUE(store.seen_requests.empty());
    // At the window's last second the record still goes through (here: a first acceptance).
    AccessStore fresh = make_store();
    // At fixed_now + 50, a store that never saw the event records it, so the record's time check
    // is inclusive at 60 s.
    EXPECT_TRUE(record_auth_event(fresh, *checked, Standing::nobody, fixed_now + 50));
}

// After a restart the replay table is empty: an event created before the process started counts
// as already used, even one with a bad signature, and nothing is recorded for it.
TEST(AuthorizeRequest, EventCreatedBeforeTheTableBeganCountsAsUsed) {
    AuthTarget target{endpoint, std::nullopt};
    // since is passed to record_auth_event as the moment the replay table began. It is 5 s before
    // fixed_now, so an event created at since - 1 is only 6 s old, and only the since rule refuses
    // it.
    const std::uint64_t since = fixed_now - 5;
    struct Case {
        std::uint64_t created_at;
        bool bad_signature;
        bool accepted;
    };
    const Case cases[] = {
        {since - 1, false, false},
        {since - 1, true, false},
        {since, false, true},
        {since + 30, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created_at - since);
        AccessStore store = make_store();
        AuthDraft d = AuthDraft::request(url, body, c.created_at);
        json v = test::event_json(d, test::sign_draft(stranger(), d));
        if (c.bad_signature) v["sig"] = flip_hex(v["sig"], 3);
        // check_auth_event accepts even the flipped signature, so it does not verify signatures.
        // An event created before since is refused with expired whatever its signature; one
        // created exactly at since is accepted.
        auto checked = check_auth_event(target, path, body, test::auth_header_for_json(write_json(v)), fixed_now);
        ASSERT_TRUE(checked);
        auto result = record_auth_event(store, *checked, Standing::nobody, fixed_now, since);
        EXPECT_EQ(static_cast<bool>(result), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().status, 401);
            EXPECT_EQ(result.error().message, expired);
        }
        EXPECT_EQ(store.seen_requests.size(), c.accepted ? 1u : 0u);
    }
}

TEST(AuthorizeRequest, ReplayIsReportedBeforeABadSignature) {
    AccessStore store = make_store();
    AuthDraft d = AuthDraft::request(url, body, fixed_now);
    json v = test::event_json(d, test::sign_draft(stranger(), d));
    // The first request records the event's id. The copy below changes only sig, so its id is
    // already in the table.
    ASSERT_TRUE(authorize_request(store, path, body, test::auth_header_for_json(write_json(v)), fixed_now));
    v["sig"] = flip_hex(v["sig"], 3);
    auto result = authorize_request(store, path, body, test::auth_header_for_json(write_json(v)), fixed_now);
    ASSERT_FALSE(result);
    // The answer is expired, not required, so the replay lookup comes before signature
    // verification.
    EXPECT_EQ(result.error().message, expired);
}

// A crowd of signers who are nobody's fills the table; the owner's own and a live grant's members
// are still recorded.
TEST(AuthorizeRequest, FullReplayTableAdmitsOnlySignersWithStanding) {
    AccessStore store = make_store();
    // member is a third key pair, placed in a grant on a stored pairing below, so it has standing
    // without being the owner.
    static const TestSigner member(3);
    const std::string pairing_id(43, 'P');
    store.insert_pairing(pairing_id, Pairing{pairing_id, std::string(64, 'b'), fixed_now});
    GrantRecord grant;
    grant.pair = pairing_id;
    grant.token = std::string(43, 'T');
    grant.members = {{member.pubkey(), fixed_now + 100, false}};
    grant.expires = fixed_now + 100;
    // The grant is stored under the token_hash_hex of its token and expires at fixed_now + 100,
    // after the requests below.
    store.insert_grant(token_hash_hex(grant.token), std::move(grant));
    // The table is filled to exactly max_seen_requests entries, the size at which a signer without
    // standing is turned away.
    for (std::size_t i = 0; i < max_seen_requests; ++i)
        store.seen_requests.emplace("id" + std::to_string(i), fixed_now + 60);

    auto busy = authorize_request(store, path, body,
                                  test::auth_header(stranger(), AuthDraft::request(url, body, fixed_now)), fixed_now);
    ASSERT_FALSE(busy);
    // A signer without standing gets status 429 and its own sentence, and the table size is
    // unchanged.
    EXPECT_EQ(busy.error().status, 429);
    EXPECT_EQ(busy.error().message, "Vemo is busy. Try again shortly.");
    EXPECT_EQ(store.seen_requests.size(), max_seen_requests);

    auto owned = authorize_request(store, path, body,
                                   test::auth_header(owner(), AuthDraft::request(url, body, fixed_now)), fixed_now);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, owner().pubkey());
    auto membered = authorize_request(store, path, body,
                                      test::auth_header(member, AuthDraft::request(url, body, fixed_now)), fixed_now);
    ASSERT_TRUE(membered) << membered.error().message;
    // Both the owner and the member are recorded past the limit, leaving max_seen_requests + 2
    // entries.
    EXPECT_EQ(store.seen_requests.size(), max_seen_requests + 2);
}

TEST(AuthorizationHeader, UsableOnlyWhenPresentVisibleAndShort) {
    // With a value, the request carries that value as its first authorization header and "Nostr
    // second" after it, so the checks also show that the first header is the one returned. With no
    // value, every header is cleared.
    auto head_with = [](std::optional<std::string> value) {
        HttpRequestHead head;
        head.method = "POST";
        head.target = "/v1/credentials";
        if (value) head.headers.push_back({"authorization", *value});
        head.headers.push_back({"authorization", "Nostr second"});
        if (!value) head.headers.clear();
        return head;
    };
    EXPECT_FALSE(authorization_header(head_with(std::nullopt)));
    EXPECT_EQ(*authorization_header(head_with("Nostr\tx")), "Nostr\tx");
    // 4096 bytes is the longest value accepted; 4097 bytes is refused with 401 and the required
    // sentence.
    EXPECT_EQ(authorization_header(head_with(std::string(4096, 'a')))->size(), 4096u);
    auto too_long = authorization_header(head_with(std::string(4097, 'a')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().status, 401);
    EXPECT_EQ(too_long.error().message, required);
    // A tab is accepted, but other control bytes and non-ASCII bytes make the header unusable.
    EXPECT_FALSE(authorization_header(head_with("Nostr \x01")));
    EXPECT_FALSE(authorization_header(head_with("Nostr \xc3\xa9")));
}

TEST(FindUniqueTag, OnlyTheOneTagOfThatName) {
    // A name counts only when it occurs once: "u" yields its value, while "p", given twice, and
    // "x", absent, both yield nothing.
    AuthTags tags = {{"u", "a"}, {"p", "1"}, {"p", "2"}};
    EXPECT_EQ(find_unique_tag(tags, "u"), "a");
    EXPECT_FALSE(find_unique_tag(tags, "p"));
    EXPECT_FALSE(find_unique_tag(tags, "x"));
}

}  // namespace
}  // namespace vemo
