// The configuration head, the expiry sweep, the three rate limiters, the replay table's cap,
// the body checks the routes share, and the dispatch of handle_access_request.
#include <gtest/gtest.h>

#include <limits>

#include "access/checks.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::key_hex;

// Exercises the access store's bookkeeping directly: AccessConfig::create with its refusal order
// and derived fields, sweep_expired, the per-key, per-address and public rate limiters, the replay
// table's caps, the shared body parsers, and dispatch through the fixture's call. Most tests work
// on the fixture's store and its clock now. The limiters are called with explicit times, so each
// window edge can be hit exactly. Route helpers such as pair_device and make_grant set up records
// that the checks then read back from the store's maps.
constexpr std::string_view public_refused = "Public access is not configured.";
// The three refusals are checked in this order, and the first one met is the one returned.
constexpr std::string_view app_refused = "The pairing application is not configured.";
constexpr std::string_view keys_refused = "Choose an owner identity before pairing Vemo.";

// Joins key_hex(first) through key_hex(first + count - 1) with sep; a sep of ", " shows that a
// space after the comma is refused.
std::string keys_text(int first, int count, std::string_view sep = ",") {
    std::string out;
    for (int i = first; i < first + count; ++i) out += (out.empty() ? "" : std::string(sep)) + key_hex(i);
    return out;
}

// The public URL must be https with only a host, an optional port and an optional trailing slash,
// and no path, query, fragment or user part. The app URL is https and may have a path, but no
// query, fragment or user part. The keys are 1 to 128 lower-case 64-digit hex entries joined by
// bare commas, and repeats are allowed. A 31-byte secret gets the keys message.
TEST(AccessConfig, RefusalsInOrder) {
    const std::string key = key_hex(1);
    const Bytes secret(32, 7);
    struct Case {
        std::string public_url;
        std::string app_url;
        std::string keys;
        std::size_t secret_size;
        std::string_view refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"https://node.example", "https://app.example/j/", key, 32, ""},
        {"https://node.example/", "https://app.example", key, 32, ""},
        {"https://node.example/path", "https://app.example/j/", key, 32, public_refused},
        {"https://node.example/?", "https://app.example/j/", key, 32, public_refused},
        {"https://node.example/?q=1", "https://app.example/j/", key, 32, public_refused},
        {"https://node.example/#", "https://app.example/j/", key, 32, public_refused},
        {"https://user@node.example/", "https://app.example/j/", key, 32, public_refused},
        {"https://user:pw@node.example/", "https://app.example/j/", key, 32, public_refused},
        {"http://node.example/", "https://app.example/j/", key, 32, public_refused},
        {"node.example", "https://app.example/j/", key, 32, public_refused},
        {"", "https://app.example/j/", key, 32, public_refused},
        // The first refusal wins.
        {"http://node.example/", "http://app.example/", "", 0, public_refused},
        {"https://node.example/", "http://app.example/", key, 32, app_refused},
        {"https://node.example/", "https://app.example/j/?x=1", key, 32, app_refused},
        {"https://node.example/", "https://app.example/j/#x", key, 32, app_refused},
        {"https://node.example/", "https://u@app.example/j/", key, 32, app_refused},
        {"https://node.example/", "app.example/j/", "", 0, app_refused},
        {"https://node.example/", "https://app.example/j/", key + ",", 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", "," + key, 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", "", 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", key + " ", 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", key.substr(0, 63), 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", "A" + key.substr(1), 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", key + "," + key, 32, ""},
        {"https://node.example/", "https://app.example/j/", keys_text(1, 128), 32, ""},
        {"https://node.example/", "https://app.example/j/", keys_text(1, 129), 32, keys_refused},
        {"https://node.example/", "https://app.example/j/", keys_text(1, 2, ", "), 32, keys_refused},
        // Only the text is checked: a key that is no curve point passes here.
        {"https://node.example/", "https://app.example/j/", test::off_curve_key(), 32, ""},
        {"https://node.example/", "https://app.example/j/", key, 31, keys_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.public_url + " | " + c.app_url + " | " + c.keys.substr(0, 70) + " | " +
                     std::to_string(c.secret_size));
        // No state path is given, since only validation is under test.
        auto r = AccessConfig::create(c.public_url, c.app_url, c.keys, Bytes(c.secret_size, 7), std::nullopt);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().status, 503);
            EXPECT_EQ(r.error().message, c.refusal);
        }
    }
    (void)secret;
}

// The endpoint is lower-cased, and the TURN URLs on port 3478, for UDP and for TCP, are built from
// the host. The repeated owner key counts once. The allowed origins hold the endpoint, the bare
// host, and the app's origin without its path.
TEST(AccessConfig, FieldsOfANewHead) {
    auto r = AccessConfig::create("https://Node.Example:8443", "https://app.example/j/x", key_hex(1) + "," + key_hex(1),
                                  Bytes(40, 1), std::string("/data/pairings.json"));
    ASSERT_TRUE(r.has_value());
    const AccessConfig& c = *r;
    EXPECT_EQ(c.endpoint, "https://node.example:8443");
    EXPECT_EQ(c.pairing_app_url, "https://app.example/j/x");
    EXPECT_EQ(c.turn_urls, (std::vector<std::string>{"turn:node.example:3478?transport=udp",
                                                     "turn:node.example:3478?transport=tcp"}));
    EXPECT_EQ(c.owner_keys.size(), 1u);
    EXPECT_TRUE(c.is_owner(key_hex(1)));
    EXPECT_EQ(c.allowed_origins, (std::set<std::string, std::less<>>{"https://node.example:8443",
                                                                     "https://node.example", "https://app.example"}));
    // A new head is not ready, has public relaying off and automatic room sealing, and has no
    // transport endpoint or audience.
    EXPECT_EQ(c.status, "Your node needs public access before Vemo can connect calls.");
    EXPECT_FALSE(c.ready);
    EXPECT_FALSE(c.public_relaying);
    EXPECT_EQ(c.room_seal, RoomSeal::Auto);
    EXPECT_FALSE(c.transport_endpoint);
    EXPECT_FALSE(c.audience);
    EXPECT_EQ(c.state_path, "/data/pairings.json");
    EXPECT_EQ(c.secret, Bytes(40, 1));

    auto default_port = AccessConfig::create("https://node.example:443/", "https://app.example/", key_hex(1),
                                             Bytes(32, 1), std::nullopt);
    ASSERT_TRUE(default_port.has_value());
    // An explicit default port 443 and a trailing slash are both dropped.
    EXPECT_EQ(default_port->endpoint, "https://node.example");
}

class StoreTest : public test::AccessFixture {};

// Entries whose expiry equals now are dropped, except seen requests, which are kept until their
// time has passed.
TEST_F(StoreTest, SweepDropsWhatHasExpiredAndKeepsTheRest) {
    const std::string device = key_hex(1);
    std::string live_pair = pair_device(device);
    std::string gone_pair = pair_device(device);
    std::string token = make_grant(live_pair, device, test::scope_hex(1));
    make_grant(gone_pair, device, test::scope_hex(2));
    store.pairs.erase(gone_pair);  // a grant whose pairing is gone goes, expired or not
    GrantRecord& g = store.grants.at(token_hash_hex(token));
    // Key 2 expires exactly at now and key 4 earlier, so only key 3 should stay.
    g.members = {{key_hex(2), now, false}, {key_hex(3), now + 1, false}, {key_hex(4), now - 5, true}};
    // Both last_seen entries are equally old, yet only key 3's survives, so last_seen follows the
    // surviving members rather than its own times.
    g.last_seen = {{key_hex(2), now - 1}, {key_hex(3), now - 1}};
    g.recent_devices = {{key_hex(2), now}, {key_hex(3), now + 1}};
    g.vouchers = {{"a", {now, 1}}, {"b", {now + 1, 1}}};
    // The live grant's revision outlives now; "other" has no grant, and "x" expires at now.
    store.grant_revisions = {{token_hash_hex(token), {1, now + 1}}, {"other", {1, now + 50}}, {"x", {1, now}}};
    store.offers = {{"o1", now}, {"o2", now + 1}};
    store.seen_requests = {{"s1", now - 1}, {"s2", now}};
    store.client_windows = {{"c1", {now, 1}}, {"c2", {now + 1, 1}}};
    store.caller_windows = {{"k1", {now, 1}}};
    store.public_windows = {{"p1", {now + 1, 1}}};
    // A public window that ends at now resets both its end and its count to 0.
    store.public_window_end = now;
    store.public_count = 9;

    store.sweep_expired(now);

    EXPECT_EQ(store.grants.size(), 1u);
    ASSERT_TRUE(store.grants.contains(token_hash_hex(token)));
    EXPECT_EQ(g.members, (std::vector<MemberEntry>{{key_hex(3), now + 1, false}}));
    EXPECT_EQ(g.last_seen.size(), 1u);
    EXPECT_TRUE(g.last_seen.contains(key_hex(3)));
    EXPECT_EQ(g.recent_devices.size(), 1u);
    EXPECT_TRUE(g.recent_devices.contains(key_hex(3)));
    EXPECT_EQ(g.vouchers.size(), 1u);
    EXPECT_TRUE(g.vouchers.contains("b"));
    EXPECT_EQ(store.grant_revisions.size(), 1u);  // "other" names no grant; "x" has expired
    EXPECT_EQ(store.offers.size(), 1u);
    EXPECT_TRUE(store.offers.contains("o2"));
    EXPECT_EQ(store.seen_requests.size(), 1u);  // keep-until equal to now survives
    EXPECT_TRUE(store.seen_requests.contains("s2"));
    EXPECT_EQ(store.client_windows.size(), 1u);
    EXPECT_TRUE(store.caller_windows.empty());
    EXPECT_EQ(store.public_windows.size(), 1u);
    EXPECT_EQ(store.public_window_end, 0u);
    EXPECT_EQ(store.public_count, 0u);

    // Without any pairing every grant and every revision goes.
    store.pairs.clear();
    // Even a revision far from expiry goes once its grant does.
    store.grant_revisions = {{token_hash_hex(token), {1, now + 100}}};
    store.sweep_expired(now);
    EXPECT_TRUE(store.grants.empty());
    EXPECT_TRUE(store.grant_revisions.empty());
}

// 120 requests fit in one 60-second window; the 121st is refused and still counted.
TEST_F(StoreTest, RateLimitWindowOf120) {
    for (int i = 1; i <= 120; ++i) ASSERT_TRUE(check_rate_limit(store.caller_windows, "k", false, now)) << i;
    auto refused = check_rate_limit(store.caller_windows, "k", false, now + 59);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), api_error(429, "Too many requests. Try again shortly."));
    EXPECT_EQ(store.caller_windows.at("k").count, 121);  // refused requests count too
    // The window is never extended: it ends 60 s after the first request.
    store.sweep_expired(now + 60);
    // The sweep at now + 60 ends the old window, so the next request opens a new one that ends at
    // now + 120.
    EXPECT_TRUE(check_rate_limit(store.caller_windows, "k", false, now + 60));
    EXPECT_EQ(store.caller_windows.at("k").window_end, now + 120);

    // The count saturates instead of wrapping back to "allowed".
    store.caller_windows.at("k").count = 65535;
    EXPECT_FALSE(check_rate_limit(store.caller_windows, "k", false, now + 60));
    EXPECT_EQ(store.caller_windows.at("k").count, 65535);
}

// The table holds 256 keys. 255 keys plus one more fill it, the next new key is refused with the
// busy message and not stored, a key already held is still counted, and an exempt key is added
// beyond the cap.
TEST_F(StoreTest, RateLimitKeyCapAdmitsExemptKeys) {
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(check_rate_limit(store.caller_windows, "key" + std::to_string(i), false, now));
    EXPECT_TRUE(check_rate_limit(store.caller_windows, "the 256th", false, now));
    auto refused = check_rate_limit(store.caller_windows, "the 257th", false, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), api_error(429, "Vemo is busy. Try again shortly."));
    EXPECT_FALSE(store.caller_windows.contains("the 257th"));
    EXPECT_TRUE(check_rate_limit(store.caller_windows, "key3", false, now));  // already known
    EXPECT_TRUE(check_rate_limit(store.caller_windows, "an owner", true, now));
    EXPECT_EQ(store.caller_windows.at("an owner").count, 1);
    // 256 limited keys plus the exempt one.
    EXPECT_EQ(store.caller_windows.size(), 257u);
}

// The table is keyed by token_hash_hex of the address rather than by the address itself.
TEST_F(StoreTest, ClientRateLimitSweepsAndKeysByAddressHash) {
    for (int i = 1; i <= 120; ++i)
        ASSERT_EQ(store.check_client_rate_limit("127.0.0.1", now).value(), AddressWindow::counted);
    EXPECT_EQ(store.check_client_rate_limit("127.0.0.1", now).error(),
              api_error(429, "Too many requests. Try again shortly."));
    EXPECT_TRUE(store.client_windows.contains(token_hash_hex("127.0.0.1")));
    EXPECT_TRUE(store.check_client_rate_limit("127.0.0.2", now));
    EXPECT_TRUE(store.check_client_rate_limit("127.0.0.1", now + 60));  // swept first
}

// A full table keeps counting the addresses it holds; a new address is neither refused nor
// given a window: its signer decides.
TEST_F(StoreTest, ClientRateLimitLetsANewAddressOnUncountedWhenTheTableIsFull) {
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(store.check_client_rate_limit("10.0.0." + std::to_string(i), now).value(), AddressWindow::counted);
    EXPECT_EQ(store.check_client_rate_limit("10.0.1.1", now).value(), AddressWindow::table_full);
    EXPECT_FALSE(store.client_windows.contains(token_hash_hex("10.0.1.1")));
    EXPECT_EQ(store.client_windows.size(), 256u);
    for (int i = 2; i <= 120; ++i) ASSERT_TRUE(store.check_client_rate_limit("10.0.0.7", now + 1));
    EXPECT_EQ(store.check_client_rate_limit("10.0.0.7", now + 1).error().status, 429);
    // At now + 60 the sweep empties the table, so the new address gets its own counted window.
    EXPECT_EQ(store.check_client_rate_limit("10.0.1.1", now + 60).value(), AddressWindow::counted);  // swept
}

TEST_F(StoreTest, PublicLimiter) {
    // With public relaying off, the limiter answers 404 and records nothing.
    EXPECT_EQ(store.check_public_rate_limit("a", now).error(), api_error(404, "Not found."));
    EXPECT_EQ(store.public_window_end, 0u);
    EXPECT_TRUE(store.public_windows.empty());

    store.config.public_relaying = true;
    const ApiError busy = api_error(429, "Vemo is busy. Try again shortly.");
    // Six requests per address fit in a window; the seventh is refused without adding to either
    // count.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.check_public_rate_limit("a", now));
    EXPECT_EQ(store.check_public_rate_limit("a", now).error(), busy);         // 7th of one address
    EXPECT_EQ(store.public_windows.at(token_hash_hex("public:a")).count, 6);  // not counted
    EXPECT_EQ(store.public_count, 6u);
    // 26 more from other addresses fill the window's 32; the 33rd is refused.
    for (int i = 0; i < 26; ++i) ASSERT_TRUE(store.check_public_rate_limit("b" + std::to_string(i), now + 1));
    EXPECT_EQ(store.public_count, 32u);
    EXPECT_EQ(store.check_public_rate_limit("c", now + 1).error(), busy);
    // The global window opened at now and ends at now + 60.
    EXPECT_EQ(store.public_window_end, now + 60);
    // Both the global and the per-address windows end 60 s after they opened.
    EXPECT_TRUE(store.check_public_rate_limit("a", now + 60));
    // At now + 60 both windows have ended, so the global count restarts at 1.
    EXPECT_EQ(store.public_count, 1u);

    // 256 addresses fill the table; a new one is refused, a known one is not.
    store.sweep_expired(now + 200);
    // Fills the 256-entry table directly, with windows that outlive the checks below.
    for (int i = 0; i < 256; ++i) store.public_windows[token_hash_hex("public:x" + std::to_string(i))] = {now + 260, 1};
    EXPECT_EQ(store.check_public_rate_limit("new", now + 200).error(), busy);
    EXPECT_EQ(store.public_window_end, 0u);  // refused before the window opened
    // x7 already has an entry in the table, so it is counted rather than refused.
    EXPECT_TRUE(store.check_public_rate_limit("x7", now + 200));
}

TEST_F(StoreTest, ReplayTableCap) {
    const ApiError busy = api_error(429, "Vemo is busy. Try again shortly.");
    // 4096 requests from signers without standing fill the table to its cap.
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(store.remember_request("id" + std::to_string(i), now + 60, Standing::nobody));
    EXPECT_TRUE(store.is_seen_request("id4095"));
    EXPECT_EQ(store.remember_request("stranger", now + 60, Standing::nobody).error(), busy);
    EXPECT_FALSE(store.is_seen_request("stranger"));
    // Signers with standing go on past the cap, those that are not the owner's own up to a
    // bound of their own; the owner's own always.
    for (std::size_t i = 4096; i < max_seen_requests_with_standing; ++i)
        ASSERT_TRUE(store.remember_request("id" + std::to_string(i), now + 60, Standing::somebody));
    EXPECT_EQ(store.remember_request("member", now + 60, Standing::somebody).error(), busy);
    EXPECT_FALSE(store.is_seen_request("member"));
    EXPECT_TRUE(store.remember_request("owner", now + 60, Standing::own));
    // The stored entries are the bound for standing plus the owner's one.
    EXPECT_EQ(store.seen_requests.size(), max_seen_requests_with_standing + 1);
    // Every entry was kept until now + 60, so a sweep at now + 61 empties the table.
    store.sweep_expired(now + 61);
    EXPECT_TRUE(store.seen_requests.empty());
}

// A key is known if it is an owner key or a paired device; is_own_pairing needs the pairing's own
// device key, and the owner's key does not count.
TEST_F(StoreTest, KnownKeysAndOwnPairings) {
    const std::string device = key_hex(5);
    std::string id = pair_device(device);
    EXPECT_TRUE(store.is_known_key(owner));
    EXPECT_TRUE(store.is_known_key(device));
    EXPECT_FALSE(store.is_known_key(key_hex(6)));
    EXPECT_TRUE(store.is_own_pairing(id, device));
    EXPECT_FALSE(store.is_own_pairing(id, owner));
    EXPECT_FALSE(store.is_own_pairing("unknown", device));
}

// Each insert returns the previous record under that id as an optional, which is empty on a first
// insert.
TEST_F(StoreTest, InsertHelpersReturnWhatTheyReplaced) {
    EXPECT_FALSE(store.insert_pairing("p", Pairing{"p", key_hex(1), 1}));
    auto old = store.insert_pairing("p", Pairing{"p", key_hex(2), 2});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->key, key_hex(1));
    GrantRecord g;
    g.pair = "p";
    g.expires = 5;
    // clone_grant_record passes a copy, so g stays usable for the next insert.
    EXPECT_FALSE(store.insert_grant("g", clone_grant_record(g)));
    g.expires = 6;
    EXPECT_EQ(store.insert_grant("g", g)->expires, 5u);
    EXPECT_EQ(store.grants.at("g").expires, 6u);
    // The id may be computed from the record that is moved in the same call.
    g.token = "a token";
    // If insert_grant took the record by value, its move could be done before the hash argument is
    // evaluated and leave g.token empty; this call checks that it is not.
    store.insert_grant(token_hash_hex(g.token), std::move(g));
    EXPECT_TRUE(store.grants.contains(token_hash_hex("a token")));
}

// parse_key_list treats a missing field as an empty list. Otherwise the field must be an array of
// at most the given count of distinct lower-case 64-digit hex keys that are curve points. null, a
// bare string, a number or an overlong list gives 400.
TEST(AccessChecks, KeyListsAndRequestKeys) {
    const std::string a = key_hex(1), b = key_hex(2);
    const ApiError bad = api_error(400, "Invalid request.");
    struct Case {
        json body;
        bool ok;
        std::size_t count;
    };
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {json::object(), true, 0},
        {{{"add", json::array()}}, true, 0},
        {{{"add", {a, b}}}, true, 2},
        {{{"add", nullptr}}, false, 0},
        {{{"add", a}}, false, 0},
        {{{"add", {a, b, key_hex(3)}}}, false, 0},  // more than the maximum of 2
        {{{"add", {a, 5}}}, false, 0},
        {{{"add", {upper}}}, false, 0},
        {{{"add", {test::off_curve_key()}}}, false, 0},
        {{{"add", {a.substr(1)}}}, false, 0},
        {{{"add", {a, a}}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = parse_key_list(c.body, "add", 2);
        if (c.ok) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->size(), c.count);
        } else {
            EXPECT_EQ(r.error(), bad);
        }
    }

    struct KeysCase {
        json body;
        bool ok;
    };
    // validate_request_keys requires v as the integer 1 and allows only the listed keys; grant may
    // be left out.
    const KeysCase key_cases[] = {
        {{{"v", 1}, {"grant", "x"}}, true},
        {{{"v", 1}}, true},
        {{{"grant", "x"}}, false},
        {{{"v", 2}, {"grant", "x"}}, false},
        {{{"v", "1"}}, false},
        {{{"v", 1.0}}, false},
        {{{"v", true}}, false},
        {{{"v", 1}, {"other", 0}}, false},
    };
    for (const KeysCase& c : key_cases) {
        SCOPED_TRACE(c.body.dump());
        auto r = validate_request_keys(c.body, {"v", "grant"});
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), bad);
        }
    }
}

TEST(AccessChecks, KeysAndTokens) {
    // The curve-point check goes beyond the hex form: off_curve_key is well-formed hex but no
    // point, and 64 f's exceed the field prime.
    EXPECT_TRUE(is_valid_xonly_key(key_hex(1)));
    EXPECT_FALSE(is_valid_xonly_key(test::off_curve_key()));
    EXPECT_FALSE(is_valid_xonly_key(std::string(64, 'f')));  // above the field prime
    EXPECT_TRUE(is_hex64(test::off_curve_key()));
    // The expected digest pins the hash for one fixed input.
    EXPECT_EQ(token_hash_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string token(43, 'A');
    // A derived token has 43 characters, the length used for ids throughout.
    EXPECT_EQ(derive_grant_token(test::test_secret(), token, test::scope_hex(1), token).size(), 43u);
}

// A clock at the very end of u64: every lifetime stops at the largest time instead of
// wrapping to a time long past, so nothing is born expired.
TEST_F(StoreTest, LifetimesSaturateAtTheEndOfTime) {
    constexpr std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    // Ten seconds before the largest time, so every lifetime added below would overflow.
    now = end - 10;
    const std::string device = key_hex(1);
    auto offer = call("/v1/pairings", owner, json::object());
    ASSERT_TRUE(offer.has_value());
    // Offers, grants, members, voucher windows, revisions and credentials all end at end.
    EXPECT_EQ((*offer)["expiresAt"], end);
    std::string pairing = pair_device(device);
    auto grant = call("/v1/grants", device, {{"pairing", pairing}, {"scope", test::scope_hex(1)}});
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ((*grant)["expiresAt"], end);
    std::string token = (*grant)["token"];
    add_members(pairing, device, token, {key_hex(2)});
    ASSERT_TRUE(call("/v1/grants/vouch", key_hex(2), {{"v", 1}, {"grant", token}, {"add", {key_hex(3)}}}));
    const GrantRecord& g = store.grants.at(token_hash_hex(token));
    EXPECT_EQ(g.members, (std::vector<MemberEntry>{{key_hex(2), end, false}, {key_hex(3), end, true}}));
    EXPECT_EQ(g.vouchers.begin()->second.window_end, end);
    EXPECT_EQ(store.grant_revisions.at(token_hash_hex(token)).expires, end);

    auto credentials = call("/v1/credentials", key_hex(3), {{"grant", token}});
    ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
    EXPECT_EQ((*credentials)["expiresAt"], end);
    EXPECT_EQ((*credentials)["accessExpiresAt"], end);
    EXPECT_EQ(g.recent_devices.at(key_hex(3)), end);

    // Rate-limit windows stop at end as well.
    ASSERT_TRUE(check_rate_limit(store.caller_windows, "k", false, now));
    EXPECT_EQ(store.caller_windows.at("k").window_end, end);
    store.config.public_relaying = true;
    ASSERT_TRUE(store.check_public_rate_limit("a", now));
    EXPECT_EQ(store.public_window_end, end);
    // Public credentials need only v set to 1, and they also end at end.
    auto open = issue_public_credentials(store, {{"v", 1}}, now);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ((*open)["expiresAt"], end);
}

class DispatchTest : public test::AccessFixture {};

// The body must be a JSON object, and that is checked before the path, so an unknown path with a
// bad body gives 400.
TEST_F(DispatchTest, PathsAndBodies) {
    const ApiError bad = api_error(400, "Invalid request.");
    const ApiError not_found = api_error(404, "Not found.");
    EXPECT_EQ(call("/v1/pairings/list", owner, json::array()).error(), bad);
    EXPECT_EQ(call("/v1/pairings/list", owner, "text").error(), bad);
    EXPECT_EQ(call("/v1/unknown", owner, nullptr).error(), bad);  // the body is checked first
    // Paths must match exactly: a different case, a trailing slash, query text and an empty path
    // all give 404.
    for (const char* path : {"/v1/status", "/v1/peers", "/v1/public/credentials", "/v1/pairings/", "/V1/pairings",
                             "/v1/pairings/list?x", ""})
        EXPECT_EQ(call(path, owner, json::object()).error(), not_found) << path;
    EXPECT_TRUE(call("/v1/pairings/list", owner, json::object()));

    // Every request sweeps first.
    store.offers["stale"] = now;
    EXPECT_EQ(call("/v1/unknown", owner, json::object()).error(), not_found);
    EXPECT_FALSE(store.offers.contains("stale"));
}

}  // namespace
}  // namespace vemo
