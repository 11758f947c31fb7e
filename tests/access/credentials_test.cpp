// TURN credentials for a grant's participants and for public relaying: who gets them, how
// long they last, what renews the grant, and that the relay's own check accepts them.
#include <gtest/gtest.h>

#include "access/checks.hpp"
#include "common/hex.hpp"
#include "common/turn_credential.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::expired;

using test::key_hex;

// "<expiry>:<prefix><24 lower-case hex digits>"
bool is_user_name(const std::string& name, std::uint64_t expiry, std::string_view prefix) {
    // For expiry 1000300 and prefix "pub-", head is "1000300:pub-", and the name must be exactly
    // that head plus 24 lower-case hex digits.
    std::string head = std::to_string(expiry) + ":" + std::string(prefix);
    return name.size() == head.size() + 24 && name.starts_with(head) && is_lower_hex(name.substr(head.size()));
}

class CredentialTest : public test::AccessFixture {
protected:
    // Each test starts with one paired device that holds a grant for scope 1. id, the token's
    // hash, is the key of that grant in store.grants.
    void SetUp() override {
        pairing = pair_device(device);
        token = make_grant(pairing, device, test::scope_hex(1));
        id = token_hash_hex(token);
    }
    GrantRecord& grant() { return store.grants.at(id); }
    // Asks for credentials as the given caller, presenting the fixture's grant token.
    ApiResult ask(const std::string& caller) { return call("/v1/credentials", caller, {{"grant", token}}); }

    // The credential as the relay checks it: the same secret gives the same password, and the
    // expiry in the user name is the reply's.
    void expect_relay_accepts(const json& reply) {
        // The password is recomputed with the test secret and must match. The expected URL list
        // holds no turns URL, so this fixture does not advertise TLS.
        std::string username = reply["username"];
        EXPECT_EQ(reply["credential"], turn_password(test::test_secret(), username));
        EXPECT_EQ(username_expiry(username), reply["expiresAt"].get<std::uint64_t>());
        EXPECT_EQ(reply["urls"],
                  json({"turn:node.example:3478?transport=udp", "turn:node.example:3478?transport=tcp"}));
    }

    const std::string device = key_hex(1);
    std::string pairing;
    std::string token;
    std::string id;
};

TEST_F(CredentialTest, AFreshGrantIsNotRenewed) {
    std::string file = file_text();
    // With the state file removed, any save would recreate it, so "(no file)" later proves that
    // nothing was written.
    std::filesystem::remove(state_path);
    const std::uint64_t grant_expires = grant().expires;
    auto r = ask(key_hex(2));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // A grant credential reply has five fields, and the credential lasts 300 s from now.
    EXPECT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)["expiresAt"], now + 300);
    EXPECT_EQ((*r)["accessExpiresAt"], grant_expires);
    EXPECT_TRUE(is_user_name((*r)["username"], now + 300, ""));
    expect_relay_accepts(*r);
    EXPECT_EQ(file_text(), "(no file)");  // nothing was saved
    // The caller is recorded as a recent device for 600 s, but it gets no last_seen entry.
    EXPECT_EQ(grant().recent_devices.at(key_hex(2)), now + 600);
    EXPECT_FALSE(grant().last_seen.contains(key_hex(2)));  // not a member
}

TEST_F(CredentialTest, RenewalAtTwentyNineDaysLeft) {
    const std::uint64_t created = now;
    // 2592000 s is 30 days and 2505600 s is 29 days, so this is one day after the grant was made.
    now = created + 2592000 - 2505600;  // exactly 29 days left
    std::filesystem::remove(state_path);
    auto r = ask(key_hex(2));
    // At exactly 29 days left the grant keeps its old expiry; renewal needs less than that.
    EXPECT_EQ((*r)["accessExpiresAt"], created + 2592000);
    EXPECT_EQ(file_text(), "(no file)");
    now += 1;  // one second less than 29 days
    r = ask(key_hex(2));
    // One second later the grant is renewed to a full 30 days from now, and the new expiry is
    // saved.
    EXPECT_EQ((*r)["accessExpiresAt"], now + 2592000);
    EXPECT_NE(file_text().find(std::to_string(now + 2592000)), std::string::npos);

    // A grant with 10 s left is renewed as well, so its credential still lasts 300 s.
    now = grant().expires - 10;
    r = ask(key_hex(2));
    EXPECT_EQ((*r)["accessExpiresAt"], now + 2592000);
    EXPECT_EQ((*r)["expiresAt"], now + 300);
    expect_relay_accepts(*r);
}

TEST_F(CredentialTest, OneNamePerDeviceAndGrant) {
    auto first = ask(key_hex(2));
    now += 7;
    auto second = ask(key_hex(2));
    auto other = ask(key_hex(3));
    auto name = [](const ApiResult& r) { return (*r)["username"].get<std::string>(); };
    auto suffix = [&](const ApiResult& r) { return name(r).substr(name(r).find(':')); };
    // The names differ because their expiry prefixes are 7 s apart. The part after the colon
    // depends only on grant and device: it is the first 24 hex digits of an HMAC over
    // "vemo-device-v1:", the token and the device key.
    EXPECT_NE(name(first), name(second));
    EXPECT_EQ(suffix(first), suffix(second));
    EXPECT_NE(suffix(first), suffix(other));
    auto mac = hmac_sha256(test::test_secret(), as_bytes("vemo-device-v1:" + token + ":" + key_hex(2)));
    EXPECT_EQ(suffix(second), ":" + lower_hex(mac).substr(0, 24));
}

TEST_F(CredentialTest, RefusalsInOrder) {
    store.config.ready = false;
    store.config.status = "Waiting for your node’s network.";
    // Readiness is checked before the body, so even an empty body gets the 503 with the status
    // text.
    EXPECT_API_ERROR(call("/v1/credentials", key_hex(2), json::object()), 503, "Waiting for your node’s network.");
    store.config.ready = true;
    struct Case {
        json body;
        ApiError error;
    };
    // A missing or non-string grant gets 400. A wrong, mis-padded or unknown token gets the same
    // answer as an expired grant.
    const Case cases[] = {
        {json::object(), api_error(400, "Invalid request.")},
        {{{"grant", 5}}, api_error(400, "Invalid request.")},
        {{{"grant", token + "x"}}, expired},
        {{{"grant", token.substr(0, 42) + "="}}, expired},
        {{{"grant", std::string(43, 'A')}}, expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(call("/v1/credentials", key_hex(2), c.body).error(), c.error);
    }
    // A grant whose expiry equals now has expired; the sweep removes it, leaving no grants at all.
    grant().expires = now;  // expired grants are swept before the look-up
    EXPECT_EQ(ask(key_hex(2)).error(), expired);
    EXPECT_TRUE(store.grants.empty());
}

TEST_F(CredentialTest, MembershipByRoomSealPolicy) {
    add_members(pairing, device, token, {key_hex(2)});
    ASSERT_TRUE(call("/v1/grants/vouch", key_hex(2), {{"v", 1}, {"grant", token}, {"add", {key_hex(3)}}}));
    // A stranger with no tie to the grant, a member added by the owner, and a device vouched in by
    // that member.
    const std::string stranger = key_hex(9), member = key_hex(2), vouched = key_hex(3);
    struct Case {
        RoomSeal policy;
        bool sealed;
        std::string caller;
        bool allowed;
    };
    // Auto restricts only sealed grants, Off admits strangers even to a sealed grant, and Required
    // restricts whatever the seal. A refused caller sees the expired error.
    const Case cases[] = {
        {RoomSeal::Auto, false, stranger, true},    {RoomSeal::Auto, true, stranger, false},
        {RoomSeal::Auto, true, vouched, true},      {RoomSeal::Auto, true, member, true},
        {RoomSeal::Off, true, stranger, true},      {RoomSeal::Required, false, stranger, false},
        {RoomSeal::Required, false, vouched, true}, {RoomSeal::Required, true, member, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " sealed " + std::to_string(c.sealed) + " " +
                     c.caller.substr(0, 8));
        store.config.room_seal = c.policy;
        grant().sealed = c.sealed;
        auto r = ask(c.caller);
        if (c.allowed)
            EXPECT_TRUE(r.has_value());
        else
            EXPECT_EQ(r.error(), expired);
    }
    // An expired member is no member.
    store.config.room_seal = RoomSeal::Required;
    // A member whose expiry equals now no longer counts.
    grant().find_member(vouched)->expires = now;
    EXPECT_EQ(ask(vouched).error(), expired);
}

TEST_F(CredentialTest, MembersAreRenewedButVouchedOnesAreNot) {
    add_members(pairing, device, token, {key_hex(2)});
    ASSERT_TRUE(call("/v1/grants/vouch", key_hex(2), {{"v", 1}, {"grant", token}, {"add", {key_hex(3)}}}));
    // Grant and both members have 1000 s left.
    grant().expires = now + 1000;
    for (auto& m : grant().members) m.expires = now + 1000;
    // A vouched member's request renews the grant to 30 days and updates last_seen, but leaves its
    // own 1000 s expiry alone.
    ASSERT_TRUE(ask(key_hex(3)));
    EXPECT_EQ(grant().find_member(key_hex(3))->expires, now + 1000);
    EXPECT_EQ(grant().last_seen.at(key_hex(3)), now);
    EXPECT_EQ(grant().expires, now + 2592000);
    now += 5;
    ASSERT_TRUE(ask(key_hex(2)));
    // A direct member's request renews its own expiry to 30 days, and the saved file holds it as
    // [key, expiry, false].
    EXPECT_EQ(grant().find_member(key_hex(2))->expires, now + 2592000);
    EXPECT_EQ(grant().last_seen.at(key_hex(2)), now);
    EXPECT_NE(file_text().find("[\"" + key_hex(2) + "\"," + std::to_string(now + 2592000) + ",false]"),
              std::string::npos);
}

TEST_F(CredentialTest, ThirtyTwoDevicesInTenMinutes) {
    // Thirty-two distinct devices fill the grant's ten-minute list; a 33rd is refused, while a
    // listed device is still served.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(ask(key_hex(100 + i))) << i;
    EXPECT_EQ(ask(key_hex(200)).error(), api_error(429, "This call has reached its device limit."));
    EXPECT_TRUE(ask(key_hex(100)));  // one of the 32
    now += 599;
    EXPECT_EQ(ask(key_hex(200)).error(), api_error(429, "This call has reached its device limit."));
    // An entry made at t lasts until t + 600, so at 599 s the list is still full.
    now += 1;  // every entry ends 600 s after it was made
    EXPECT_TRUE(ask(key_hex(200)));
}

TEST_F(CredentialTest, FailedRenewalUndoesOnlyTheRenewals) {
    add_members(pairing, device, token, {key_hex(2)});
    // One second past 29 days left, so the next request renews both the grant and the member.
    now += 2592000 - 2505600 + 1;
    const std::uint64_t grant_before = grant().expires;
    const std::uint64_t member_before = grant().find_member(key_hex(2))->expires;
    std::string file = file_text();
    break_saving();
    // When the save fails the request gets 503, both expiries return to their old values, and the
    // file is untouched. recent_devices and last_seen keep their updates.
    EXPECT_EQ(ask(key_hex(2)).error(), api_error(503, "Call access could not be renewed."));
    EXPECT_EQ(grant().expires, grant_before);
    EXPECT_EQ(grant().find_member(key_hex(2))->expires, member_before);
    EXPECT_EQ(grant().recent_devices.at(key_hex(2)), now + 600);  // these stay
    EXPECT_EQ(grant().last_seen.at(key_hex(2)), now);
    EXPECT_EQ(file_text(), file);
    mend_saving();
    // Once saving works again, the same request renews and succeeds.
    EXPECT_TRUE(ask(key_hex(2)));
}

TEST_F(CredentialTest, PublicCredentials) {
    const ApiError bad = api_error(400, "Invalid request.");
    // With public relaying off, every body, even a non-object, gets 404.
    EXPECT_EQ(issue_public_credentials(store, {{"v", 1}}, now).error(), api_error(404, "Not found."));
    EXPECT_EQ(issue_public_credentials(store, "junk", now).error(), api_error(404, "Not found."));
    store.config.public_relaying = true;
    // Only exactly {"v":1} is accepted: an extra key, another version, a string or fractional
    // version, an empty object, an array or a wrong key all get 400.
    for (const json& body : {json({{"v", 1}, {"x", 0}}), json({{"v", 2}}), json({{"v", "1"}}), json({{"v", 1.5}}),
                             json::object(), json::array({1}), json({{"w", 1}})}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(issue_public_credentials(store, body, now).error(), bad);
    }
    store.config.ready = false;
    store.config.status = "Vemo stopped. Restart the service.";
    // The body is validated before readiness, so a bad body still gets 400 while the node is not
    // ready.
    EXPECT_EQ(issue_public_credentials(store, {{"v", 2}}, now).error(), bad);  // the body is checked first
    EXPECT_EQ(issue_public_credentials(store, {{"v", 1}}, now).error(),
              api_error(503, "Vemo stopped. Restart the service."));
    store.config.ready = true;
    draws->failing = true;
    // With draws->failing set, the call fails with a 503 of its own text.
    EXPECT_EQ(issue_public_credentials(store, {{"v", 1}}, now).error(),
              api_error(503, "Vemo is temporarily unavailable."));
    draws->failing = false;

    std::string before = test::snapshot(store);
    std::string file = file_text();
    // Two calls at the same moment give different "pub-" names, each lasting 3600 s in a
    // four-field reply. The store snapshot and the file stay unchanged, so public credentials
    // leave no state.
    auto a = issue_public_credentials(store, {{"v", 1}}, now);
    auto b = issue_public_credentials(store, {{"v", 1}}, now);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size(), 4u);
    EXPECT_EQ((*a)["expiresAt"], now + 3600);
    std::string name = (*a)["username"];
    EXPECT_TRUE(is_user_name(name, now + 3600, "pub-")) << name;
    EXPECT_NE((*b)["username"], (*a)["username"]);
    expect_relay_accepts(*a);
    EXPECT_EQ(test::snapshot(store), before);
    EXPECT_EQ(file_text(), file);
}

}  // namespace
}  // namespace vemo
