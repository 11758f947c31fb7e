// Grants: create and renew, revoke, vouch, and the member list with its revisions, caps and
// eviction.
#include <gtest/gtest.h>

#include "access/checks.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::expired;

using test::key_hex;
using test::scope_hex;

// Expected refusals, compared by equality with what the routes return.
const ApiError bad = api_error(400, "Invalid request.");
const ApiError denied = api_error(403, "Approval required.");
const ApiError busy = api_error(429, "Vemo is busy. Try again shortly.");
// Answers both a 65th grant and, on the devices route, the member caps across grants.
const ApiError too_many_calls = api_error(429, "Vemo is already helping too many calls.");
const ApiError device_limit = api_error(429, "This call has reached its device limit.");

std::vector<std::string> keys(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) out.push_back(key_hex(i));
    return out;
}

class GrantTest : public test::AccessFixture {
protected:
    // Each test starts with one device, paired once, holding a grant for scope 1; id is that
    // grant's key in store.grants.
    void SetUp() override {
        pairing = pair_device(device);
        token = make_grant(pairing, device, scope_hex(1));
        id = token_hash_hex(token);
    }
    GrantRecord& grant() { return store.grants.at(id); }
    // Each call takes the next revision from the fixture's counter, so a later request is never
    // refused as out of date; extra keys overwrite or add to the base body.
    ApiResult devices(json extra) {
        json body = {{"v", 1}, {"pairing", pairing}, {"grant", token}, {"revision", revision++}};
        if (extra.is_object()) body.update(extra);
        return call("/v1/grants/devices", device, body);
    }
    // Unlike the devices route, a vouch names no pairing, only the grant token.
    ApiResult vouch(const std::string& voucher, const std::vector<std::string>& add) {
        return call("/v1/grants/vouch", voucher, {{"v", 1}, {"grant", token}, {"add", add}});
    }

    // Grants of the pairing for scopes first, first + 1, ... holding that many members each
    // (the same keys in every grant, from key 5000 on).
    void fill(const std::string& pair, const std::string& dev, int first_scope, const std::vector<int>& sizes) {
        for (std::size_t g = 0; g < sizes.size(); ++g) {
            std::string t = make_grant(pair, dev, scope_hex(first_scope + static_cast<int>(g)));
            // add_members splits each list into requests of 32, so a grant of 60 takes two
            // requests.
            add_members(pair, dev, t, keys(5000, sizes[g]));
        }
    }
    std::string grant_token(const std::string& pair, int scope) {
        // Dereferences the lookup without a check, so the scope must already have a grant under
        // that pairing.
        return store.grants.at(*store.find_grant_id(pair, scope_hex(scope))).token;
    }

    const std::string device = key_hex(1);
    std::string pairing;
    std::string token;
    std::string id;
};

TEST_F(GrantTest, CreateAndRenew) {
    const GrantRecord& g = grant();
    EXPECT_EQ(g.pair, pairing);
    EXPECT_EQ(g.scope, scope_hex(1));
    EXPECT_TRUE(is_token_text(g.salt));
    EXPECT_EQ(token, derive_grant_token(test::test_secret(), pairing, scope_hex(1), g.salt));
    // 2592000 seconds is 30 days.
    EXPECT_EQ(g.expires, now + 2592000);
    EXPECT_FALSE(g.sealed);
    EXPECT_TRUE(g.members.empty());
    // Only the salt is saved; the check above shows the token can be derived again from the
    // secret, pairing, scope and salt.
    EXPECT_EQ(file_text().find(token), std::string::npos);  // the token is never written
    EXPECT_NE(file_text().find(g.salt), std::string::npos);

    now += 1000;
    // A renewal 1000 seconds later, with an extra unknown key in the body, is accepted; it returns
    // the same token and moves the expiry to 30 days from the new now, and that expiry is saved.
    auto again = call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope_hex(1)}, {"x", 1}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(
        again.value().dump(),
        json({{"endpoint", "https://node.example"}, {"expiresAt", now + 2592000}, {"token", token}, {"v", 1}}).dump());
    EXPECT_NE(file_text().find(std::to_string(now + 2592000)), std::string::npos);

    // The same scope under another pairing of the same device is another grant.
    std::string second = pair_device(device);
    std::string other = make_grant(second, device, scope_hex(1));
    EXPECT_NE(other, token);
    EXPECT_EQ(store.grants.size(), 2u);
}

TEST_F(GrantTest, CreateRefusalsInOrder) {
    const ApiError unpaired = api_error(403, "Vemo is no longer paired. Pair it again.");
    std::string upper = scope_hex(2);
    // An upper-case copy of a valid scope; it is refused below, so scopes must be lower-case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string caller;
        json body;
        ApiError error;
    };
    const Case cases[] = {
        {device, {{"scope", scope_hex(2)}}, bad},
        {device, {{"pairing", pairing}}, bad},
        {device, {{"pairing", 1}, {"scope", scope_hex(2)}}, bad},
        {device, {{"pairing", pairing}, {"scope", nullptr}}, bad},
        {key_hex(2), {{"pairing", pairing}, {"scope", scope_hex(2)}}, unpaired},
        {device, {{"pairing", std::string(43, 'A')}, {"scope", scope_hex(2)}}, unpaired},
        {key_hex(2), {{"pairing", pairing}, {"scope", "bad"}}, unpaired},  // pairing checked before scope
        {device, {{"pairing", pairing}, {"scope", upper}}, bad},
        {device, {{"pairing", pairing}, {"scope", scope_hex(2).substr(1)}}, bad},
    };
    // Shape errors come first, then the caller's right to the pairing, then the scope's form, as
    // the key 2 case with a bad scope shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(call("/v1/grants", c.caller, c.body).error(), c.error);
    }
    // With draws failing, a new grant cannot get its salt and answers 503 unavailable.
    draws->failing = true;
    EXPECT_EQ(call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope_hex(2)}}).error(),
              api_error(503, "Vemo is temporarily unavailable."));
    // A renewal draws no salt, but its save needs a temporary file name.
    EXPECT_EQ(call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope_hex(1)}}).error(),
              api_error(503, "Call access could not be saved."));
    draws->failing = false;
    // Neither failed request left a grant behind.
    EXPECT_EQ(store.grants.size(), 1u);
}

TEST_F(GrantTest, SixtyFourGrants) {
    // Scopes 2 to 64 join scope 1 and fill the pairing's 64 grants; a 65th scope is refused, but
    // renewing an existing scope still succeeds.
    for (int i = 2; i <= 64; ++i) make_grant(pairing, device, scope_hex(i));
    EXPECT_EQ(store.grants.size(), 64u);
    EXPECT_EQ(call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope_hex(65)}}).error(), too_many_calls);
    now += 5;
    auto renewed = call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope_hex(64)}});
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ((*renewed)["expiresAt"], now + 2592000);
}

TEST_F(GrantTest, Revoke) {
    std::string second = pair_device(device);
    // A grant of the same device's second pairing, used to show that one pairing cannot remove
    // another's grant.
    std::string foreign = make_grant(second, device, scope_hex(1));
    struct Case {
        std::string caller;
        json body;
        ApiError error;
    };
    const Case cases[] = {
        {device, {{"grant", token}}, bad},
        {device, {{"pairing", pairing}}, bad},
        {device, {{"pairing", pairing}, {"grant", 1}}, bad},
        {key_hex(2), {{"pairing", pairing}, {"grant", token}}, denied},
        {device, {{"pairing", std::string(43, 'A')}, {"grant", token}}, denied},
        {device, {{"pairing", pairing}, {"grant", foreign}}, denied},  // another pairing's grant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(call("/v1/grants/remove", c.caller, c.body).error(), c.error);
    }
    EXPECT_EQ(store.grants.size(), 2u);

    // A token of any form names no grant; it is still answered as removed, and saved.
    std::filesystem::remove(state_path);
    EXPECT_EQ(call("/v1/grants/remove", device, {{"pairing", pairing}, {"grant", "?"}}).value().dump(),
              R"({"removed":true})");
    EXPECT_NE(file_text(), "(no file)");
    EXPECT_EQ(call("/v1/grants/remove", device, {{"pairing", pairing}, {"grant", token}}).value().dump(),
              R"({"removed":true})");
    EXPECT_FALSE(store.grants.contains(id));
    // The removed token no longer gets credentials.
    EXPECT_EQ(call("/v1/credentials", device, {{"grant", token}}).error(), expired);
}

TEST_F(GrantTest, VouchRefusalsInOrder) {
    const std::string member = key_hex(2);
    // Key 2 becomes a member added by the owner, then vouches for key 3.
    add_members(pairing, device, token, {member});
    ASSERT_TRUE(vouch(member, {key_hex(3)}));  // key 3 is now a vouched member
    struct Case {
        std::string name;
        std::string caller;
        json body;
        ApiError error;
    };
    const std::string k = key_hex(10);
    // Every body check answers 400 before the token is looked at. Each token, grant or caller
    // problem then answers the same expired error, so only owner-added members can vouch. A vouch
    // holds at most 4 keys.
    const Case cases[] = {
        {"unknown key", member, {{"v", 1}, {"grant", token}, {"add", {k}}, {"x", 1}}, bad},
        {"no version", member, {{"grant", token}, {"add", {k}}}, bad},
        {"version 2", member, {{"v", 2}, {"grant", token}, {"add", {k}}}, bad},
        {"grant missing", member, {{"v", 1}, {"add", {k}}}, bad},
        {"grant a number", member, {{"v", 1}, {"grant", 7}, {"add", {k}}}, bad},
        {"add missing", member, {{"v", 1}, {"grant", token}}, bad},
        {"add empty", member, {{"v", 1}, {"grant", token}, {"add", json::array()}}, bad},
        {"add five", member, {{"v", 1}, {"grant", token}, {"add", keys(10, 5)}}, bad},
        {"add off curve", member, {{"v", 1}, {"grant", token}, {"add", {test::off_curve_key()}}}, bad},
        {"add repeated", member, {{"v", 1}, {"grant", token}, {"add", {k, k}}}, bad},
        {"bad add before bad token", member, {{"v", 1}, {"grant", "x"}, {"add", json::array()}}, bad},
        {"token form", member, {{"v", 1}, {"grant", token.substr(1)}, {"add", {k}}}, expired},
        {"unknown grant", member, {{"v", 1}, {"grant", std::string(43, 'A')}, {"add", {k}}}, expired},
        {"not a member", key_hex(9), {{"v", 1}, {"grant", token}, {"add", {k}}}, expired},
        {"vouched member", key_hex(3), {{"v", 1}, {"grant", token}, {"add", {k}}}, expired},
        {"the owning device", device, {{"v", 1}, {"grant", token}, {"add", {k}}}, expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("/v1/grants/vouch", c.caller, c.body).error(), c.error);
    }
    // None of the refused vouches added anyone: the list still holds keys 2 and 3.
    EXPECT_EQ(grant().members.size(), 2u);
}

TEST_F(GrantTest, VouchAddsMembersForADay) {
    const std::string member = key_hex(2);
    add_members(pairing, device, token, {member, key_hex(4)});
    // The reply and the voucher's window both count two keys, though only key 3 is new; key 3 gets
    // an entry ending 86400 seconds (one day) from now, marked vouched.
    auto r = vouch(member, {key_hex(3), key_hex(4)});  // key 4 is a member already
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().dump(), R"({"added":2,"v":1})");
    ASSERT_EQ(grant().members.size(), 3u);
    EXPECT_EQ(grant().members[2], (MemberEntry{key_hex(3), now + 86400, true}));
    EXPECT_FALSE(grant().members[1].vouched);  // an existing member is left alone
    EXPECT_EQ(grant().vouchers.at(token_hash_hex(member)).count, 2u);
    EXPECT_EQ(grant().vouchers.at(token_hash_hex(member)).window_end, now + 86400);
    EXPECT_NE(file_text().find(R"([")" + key_hex(3) + "\"," + std::to_string(now + 86400) + ",true]"),
              std::string::npos);

    // Vouching only for existing members saves nothing but still counts.
    std::string before = file_text();
    std::filesystem::remove(state_path);
    now += 100;
    // Three keys already present: nothing is saved, yet the voucher's count goes from 2 to 5.
    ASSERT_TRUE(vouch(member, {key_hex(3), key_hex(4), member}));
    EXPECT_EQ(file_text(), "(no file)");
    EXPECT_EQ(grant().vouchers.at(token_hash_hex(member)).count, 5u);
    EXPECT_EQ(grant().vouchers.at(token_hash_hex(member)).window_end, now - 100 + 86400);  // never extended
    // 5 + 4 is over the voucher's 8 in a day; 5 + 3 is not.
    EXPECT_EQ(vouch(member, keys(20, 4)).error(), busy);
    EXPECT_TRUE(vouch(member, keys(20, 3)));
    // The count is now 8, so even one more key is refused until the window ends.
    EXPECT_EQ(vouch(member, keys(30, 1)).error(), busy);
    // The window ends a day after the first vouch; the vouched members end with it.
    now = now - 100 + 86400;
    // A new window opens, and key 3, whose expiry equals now, is dropped.
    EXPECT_TRUE(vouch(member, keys(30, 1)));
    EXPECT_FALSE(grant().find_member(key_hex(3)));  // vouched a day ago
    EXPECT_EQ(grant().members.size(), 6u);          // member, keys 4, 20, 21, 22 and 30
}

TEST_F(GrantTest, VouchCaps) {
    // At most 8 vouched members per grant.
    const std::vector<std::string> vouchers = keys(100, 4);
    // Four owner-added members act as vouchers; the cap counts vouched members across all
    // vouchers, so 4 + 3 + 2 would be 9.
    add_members(pairing, device, token, vouchers);
    ASSERT_TRUE(vouch(vouchers[0], keys(10, 4)));
    ASSERT_TRUE(vouch(vouchers[1], keys(14, 3)));
    EXPECT_EQ(grant().vouched_count(), 7u);
    EXPECT_EQ(vouch(vouchers[2], keys(17, 2)).error(), busy);
    ASSERT_TRUE(vouch(vouchers[2], keys(17, 1)));
    EXPECT_EQ(vouch(vouchers[3], {key_hex(18)}).error(), busy);

    // At most 64 members per grant.
    std::string token2 = make_grant(pairing, device, scope_hex(2));
    token = token2;
    id = token_hash_hex(token2);
    // Switching token and id points vouch() and grant() at the scope 2 grant; 63 owner members
    // leave room for one more.
    add_members(pairing, device, token2, keys(200, 63));
    EXPECT_EQ(vouch(key_hex(200), keys(300, 2)).error(), busy);
    ASSERT_TRUE(vouch(key_hex(200), keys(300, 1)));
    EXPECT_EQ(grant().members.size(), 64u);
}

TEST_F(GrantTest, VouchCapsAcrossGrants) {
    // A pairing's grants hold at most 512 members: 8 grants of 60 and one of 31 make 511.
    fill(pairing, device, 10, {60, 60, 60, 60, 60, 60, 60, 60, 31});
    EXPECT_EQ(store.pairing_member_total(pairing), 511u);
    token = grant_token(pairing, 18);
    const std::string voucher = key_hex(5000);
    // 511 + 2 would pass 512 for the pairing.
    EXPECT_EQ(vouch(voucher, keys(50, 2)).error(), busy);
    ASSERT_TRUE(vouch(voucher, keys(50, 1)));
    EXPECT_EQ(store.pairing_member_total(pairing), 512u);

    // All grants hold at most 1024: 512 + 500 + 11 make 1023.
    std::string second = pair_device(key_hex(2));
    // The second pairing adds 8 × 60 + 20 = 500 and the third adds 11, making 1023 in all; key
    // 5000 is also a member of the third pairing's grant.
    fill(second, key_hex(2), 30, {60, 60, 60, 60, 60, 60, 60, 60, 20});
    std::string third = pair_device(key_hex(3));
    fill(third, key_hex(3), 50, {11});
    EXPECT_EQ(store.member_total(), 1023u);
    token = grant_token(third, 50);
    // 1023 + 2 would pass 1024 for the whole store, even though the third pairing holds only 11.
    EXPECT_EQ(vouch(voucher, keys(60, 2)).error(), busy);
    ASSERT_TRUE(vouch(voucher, keys(60, 1)));
    EXPECT_EQ(store.member_total(), 1024u);
}

TEST_F(GrantTest, DevicesRefusalsInOrder) {
    std::string second = pair_device(device);
    std::string foreign = make_grant(second, device, scope_hex(1));
    const std::string k = key_hex(5);
    struct Case {
        std::string name;
        std::string caller;
        json body;
        ApiError error;
    };
    // Each case starts from a body that would succeed and changes one field.
    auto body = [&](json extra) {
        json b = {{"v", 1}, {"pairing", pairing}, {"grant", token}, {"revision", 5}};
        if (extra.is_object()) b.update(extra);
        return b;
    };
    json no_revision = body({});
    no_revision.erase("revision");
    // Every 400 refusal comes before the 403 and expired ones. Revisions must be non-negative
    // whole numbers below 2^53, add holds at most 32 keys, and no key may be both added and
    // removed. Seal, when present, must be a bool. A token of the wrong form, or an unknown one,
    // answers expired, but a known token of another pairing answers denied.
    const Case cases[] = {
        {"unknown key", device, body({{"other", 1}}), bad},
        {"no version", device,
         [&] {
             json b = body({});
             b.erase("v");
             return b;
         }(),
         bad},
        {"pairing a number", device, body({{"pairing", 3}}), bad},
        {"grant missing", device,
         [&] {
             json b = body({});
             b.erase("grant");
             return b;
         }(),
         bad},
        {"revision missing", device, no_revision, bad},
        {"revision negative", device, body({{"revision", -1}}), bad},
        {"revision float", device, body({{"revision", 5.0}}), bad},
        {"revision text", device, body({{"revision", "5"}}), bad},
        {"revision 2^53", device, body({{"revision", 9007199254740992ULL}}), bad},
        {"add 33 keys", device, body({{"add", keys(10, 33)}}), bad},
        {"remove not a list", device, body({{"remove", k}}), bad},
        {"key in both lists", device, body({{"add", {k}}, {"remove", {k}}}), bad},
        {"seal not a bool", device, body({{"seal", 1}}), bad},
        {"seal null", device, body({{"seal", nullptr}}), bad},
        {"not the pairing's device", key_hex(2), body({}), denied},
        {"unknown pairing", device, body({{"pairing", std::string(43, 'A')}}), denied},
        {"token form", device, body({{"grant", "short"}}), expired},
        {"unknown grant", device, body({{"grant", std::string(43, 'A')}}), expired},
        {"another pairing's grant", device, body({{"grant", foreign}}), denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("/v1/grants/devices", c.caller, c.body).error(), c.error);
    }
    // The largest revision below 2^53 is accepted.
    EXPECT_TRUE(call("/v1/grants/devices", device, body({{"revision", 9007199254740991ULL}})));
    // The request carried no add, so the grant stays empty.
    EXPECT_TRUE(grant().members.empty());
}

TEST_F(GrantTest, DevicesAddRemoveSealAndRevisions) {
    revision = 100;  // for the requests made through devices()
    auto r = call("/v1/grants/devices", device,
                  {{"v", 1}, {"pairing", pairing}, {"grant", token}, {"revision", 5}, {"add", keys(10, 3)}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().dump(), R"({"devices":3,"enforced":false,"sealed":false,"v":1})");
    EXPECT_EQ(grant().members[0], (MemberEntry{key_hex(10), now + 2592000, false}));
    // The route remembers revision 5 for 90 seconds; within that time an equal or lower revision
    // answers 409.
    EXPECT_EQ(store.grant_revisions.at(id).revision, 5u);
    EXPECT_EQ(store.grant_revisions.at(id).expires, now + 90);

    json same = {{"v", 1}, {"pairing", pairing}, {"grant", token}, {"revision", 5}};
    EXPECT_EQ(call("/v1/grants/devices", device, same).error(), api_error(409, "Out of date. Try again."));
    same["revision"] = 4;
    EXPECT_EQ(call("/v1/grants/devices", device, same).error(), api_error(409, "Out of date. Try again."));
    now += 90;  // the remembered revision is forgotten
    same["revision"] = 5;
    // Key 99 is not a member and is ignored: removing key 11 leaves keys 10 and 12.
    same["remove"] = {key_hex(11), key_hex(99)};
    same["seal"] = true;
    r = call("/v1/grants/devices", device, same);
    ASSERT_TRUE(r.has_value());
    // Sealing in the same request shows sealed and enforced both true.
    EXPECT_EQ(r.value().dump(), R"({"devices":2,"enforced":true,"sealed":true,"v":1})");
    EXPECT_EQ(grant().members[1].key, key_hex(12));
    EXPECT_NE(file_text().find(R"("sealed":true)"), std::string::npos);

    // "seal": false does not unseal; "enforced" follows the policy.
    store.config.room_seal = RoomSeal::Off;
    r = devices({{"seal", false}});
    EXPECT_EQ(r.value().dump(), R"({"devices":2,"enforced":false,"sealed":true,"v":1})");
    store.config.room_seal = RoomSeal::Required;
    grant().sealed = false;
    EXPECT_EQ(devices({}).value().dump(), R"({"devices":2,"enforced":true,"sealed":false,"v":1})");

    // Adding an existing vouched member makes it the owner's, for 30 days.
    grant().members[0] = {key_hex(10), now + 5, true};
    now += 1;
    ASSERT_TRUE(devices({{"add", {key_hex(10)}}}));
    EXPECT_EQ(grant().members[0], (MemberEntry{key_hex(10), now + 2592000, false}));
    EXPECT_EQ(grant().members.size(), 2u);
}

TEST_F(GrantTest, EvictionForTheSixtyFifthMember) {
    std::vector<std::string> members = keys(10, 64);
    // 64 members fill the grant, so each later add must evict one.
    add_members(pairing, device, token, members);
    // The smallest key among the never-seen, non-vouched members goes first.
    std::vector<std::string> sorted = members;
    // The order of key_hex numbers need not match the order of the key text, so the smallest key
    // is found by sorting.
    std::sort(sorted.begin(), sorted.end());
    ASSERT_TRUE(devices({{"add", {key_hex(500)}}}));
    EXPECT_FALSE(grant().find_member(sorted[0]));
    EXPECT_TRUE(grant().find_member(key_hex(500)));
    EXPECT_EQ(grant().members.size(), 64u);

    // Once all have been seen, the one seen longest ago goes; equal times: smallest key.
    for (auto& m : grant().members) grant().last_seen[m.key] = now - 10;
    grant().last_seen[sorted[5]] = now - 20;
    ASSERT_TRUE(devices({{"add", {key_hex(501)}}}));
    EXPECT_FALSE(grant().find_member(sorted[5]));
    EXPECT_FALSE(grant().last_seen.contains(sorted[5]));
    // Key 500's sighting is erased and key 501 was added after the loop, so both are now never
    // seen, and never-seen members go before seen ones.
    grant().last_seen.erase(key_hex(500));
    ASSERT_TRUE(devices({{"add", {key_hex(502)}}}));
    // Keys 500 and 501 were never seen: the smaller of the two goes.
    EXPECT_FALSE(grant().find_member(std::min(key_hex(500), key_hex(501))));
    EXPECT_TRUE(grant().find_member(std::max(key_hex(500), key_hex(501))));
    // With every sighting equal, the smallest remaining key is the one evicted.
    for (auto& m : grant().members) grant().last_seen[m.key] = now - 10;
    std::vector<std::string> left;
    for (auto& m : grant().members) left.push_back(m.key);
    std::sort(left.begin(), left.end());
    ASSERT_TRUE(devices({{"add", {key_hex(503)}}}));
    EXPECT_FALSE(grant().find_member(left[0]));
    EXPECT_TRUE(grant().find_member(left[1]));

    // Recent devices, vouched members and keys of the same request are never evicted.
    for (auto& m : grant().members) grant().recent_devices[m.key] = now + 600;
    std::string before = test::snapshot(store);
    EXPECT_EQ(devices({{"add", {key_hex(504)}}}).error(), device_limit);
    EXPECT_EQ(test::snapshot(store), before);
    // Vouched members are protected the same way.
    for (auto& m : grant().members) m.vouched = true;
    grant().recent_devices.clear();
    EXPECT_EQ(devices({{"add", {key_hex(504)}}}).error(), device_limit);
    for (auto& m : grant().members) m.vouched = false;
    grant().recent_devices.clear();
    // Re-adding every member plus one new key: the request's own keys are protected.
    std::vector<std::string> all;
    for (auto& m : grant().members) all.push_back(m.key);
    // 31 existing keys plus one new key make the 32 keys a request may hold.
    all.resize(31);
    all.push_back(key_hex(505));
    ASSERT_TRUE(devices({{"add", all}}));
    // The evicted member came from outside the request, so all 31 re-added keys remain.
    for (std::size_t i = 0; i < 31; ++i) EXPECT_TRUE(grant().find_member(all[i]));
}

TEST_F(GrantTest, DevicesRespectTheStoreWideCaps) {
    // 8 × 60 + 28 = 508 members across the pairing's grants.
    fill(pairing, device, 10, {60, 60, 60, 60, 60, 60, 60, 60, 28});
    EXPECT_EQ(store.pairing_member_total(pairing), 508u);
    // The last grant may take 4 more members, not 5.
    token = grant_token(pairing, 18);
    id = token_hash_hex(token);
    std::string before = test::snapshot(store);
    // Five more would make 513; the devices route answers too_many_calls where the vouch route
    // answered busy, and it changes nothing.
    EXPECT_EQ(devices({{"add", keys(50, 5)}}).error(), too_many_calls);
    EXPECT_EQ(test::snapshot(store), before);
    // Removing one in the same request makes room.
    ASSERT_TRUE(devices({{"add", keys(50, 5)}, {"remove", {key_hex(5000)}}}));
    EXPECT_EQ(store.pairing_member_total(pairing), 512u);

    // 512 + 500 + 10 = 1022: a third pairing's grant may take 2 more, not 3.
    std::string second = pair_device(key_hex(2));
    fill(second, key_hex(2), 30, {60, 60, 60, 60, 60, 60, 60, 60, 20});
    std::string third = pair_device(key_hex(3));
    fill(third, key_hex(3), 50, {10});
    pairing = third;
    token = grant_token(third, 50);
    id = token_hash_hex(token);
    // The third pairing belongs to key 3, so its requests must come from that key.
    auto as_third = [&](json extra) {
        json body = {{"v", 1}, {"pairing", third}, {"grant", token}, {"revision", revision++}};
        if (extra.is_object()) body.update(extra);
        return call("/v1/grants/devices", key_hex(3), body);
    };
    // 1022 + 3 passes 1024; 1022 + 2 reaches it exactly.
    EXPECT_EQ(as_third({{"add", keys(70, 3)}}).error(), too_many_calls);
    ASSERT_TRUE(as_third({{"add", keys(70, 2)}}));
    EXPECT_EQ(store.member_total(), 1024u);
}

}  // namespace
}  // namespace vemo
