// Who a caller is to the node: the owner's own by key, somebody by grant membership or by what
// the route serves anyone with, nobody otherwise. Read on a hand-moved "now", with nothing swept.
#include <gtest/gtest.h>

#include "access/checks.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::key_hex;

// Sets up callers of every kind: a paired device, a member of an open grant, a key vouched for by
// that member, a member of a sealed grant, a grant with no free recent-device slot, and a live
// pairing code.
class StandingTest : public test::AccessFixture {
protected:
    void SetUp() override {
        pairing = pair_device(device);
        open_token = make_grant(pairing, device, test::scope_hex(1));
        add_members(pairing, device, open_token, {member});
        // The member vouches for `vouched`, which makes it a member too, with the limited time
        // that the cases below check.
        ASSERT_TRUE(call("/v1/grants/vouch", member, {{"v", 1}, {"grant", open_token}, {"add", {vouched}}}));
        sealed_token = make_grant(pairing, device, test::scope_hex(2));
        add_members(pairing, device, sealed_token, {key_hex(4)}, true);
        // An open grant whose 32 recent devices are all taken.
        crowded_token = make_grant(pairing, device, test::scope_hex(3));
        GrantRecord& crowded = store.grants.at(token_hash_hex(crowded_token));
        // Each of the 32 slots holds a time 600 seconds ahead, so no other device fits until then.
        for (int i = 0; i < 32; ++i) crowded.recent_devices[key_hex(100 + i)] = now + 600;
        code = offer_code();
    }

    const std::string device = key_hex(1);
    const std::string member = key_hex(2);
    const std::string vouched = key_hex(3);
    const std::string stranger = key_hex(9);
    std::string pairing;
    std::string open_token;
    std::string sealed_token;
    std::string crowded_token;
    std::string code;
};

TEST_F(StandingTest, ByKeyMembershipAndWhatTheRouteServes) {
    constexpr auto own = Standing::own;
    constexpr auto somebody = Standing::somebody;
    constexpr auto nobody = Standing::nobody;
    // Each case's `later` is counted from this fixed start.
    const std::uint64_t start = now;
    struct Case {
        std::string name;
        std::string caller;
        std::string path;
        json body;
        std::uint64_t later;  // seconds after the set-up
        Standing standing;
        // Defaults for the cases that leave these fields out: the node is ready and the room seal
        // is on automatic.
        bool ready = true;
        RoomSeal seal = RoomSeal::Auto;
    };
    // A membership or key-based case is unaffected by the body, so those cases pass an empty
    // object.
    const auto grant = [](const std::string& token) { return json{{"grant", token}}; };
    // The cases show that a key or membership gives standing on any route, even while the node is
    // not ready. A grant token gives standing only on `/v1/credentials`, while ready, for an
    // unsealed, unexpired grant with a free or expired recent-device slot, and not when the seal
    // is required. A pairing code gives standing only on the claim route before its expiry.
    const std::vector<Case> cases = {
        {"owner, a path outside the table", owner, "/v1/nothing", json::object(), 0, own},
        {"paired device", device, "/v1/grants/vouch", json::object(), 0, own},
        {"stranger, a path outside the table", stranger, "/v1/nothing", json::object(), 0, nobody},
        {"stranger, owner's route", stranger, "/v1/pairings", json::object(), 0, nobody},

        {"member, on any route", member, "/v1/pairings/list", json::object(), 0, somebody},
        {"member of a sealed grant", key_hex(4), "/v1/credentials", grant(sealed_token), 0, somebody},
        {"member while the node is not ready", member, "/v1/credentials", grant(open_token), 0, somebody, false},
        {"vouched member", vouched, "/v1/credentials", grant(open_token), 0, somebody},
        {"vouched member after its day", vouched, "/v1/credentials", json::object(), 86400, nobody},
        {"member of an expired grant", member, "/v1/credentials", json::object(), grant_lifetime, nobody},

        {"holder of an open grant's token", stranger, "/v1/credentials", grant(open_token), 0, somebody},
        {"the same token on another route", stranger, "/v1/grants/vouch", grant(open_token), 0, nobody},
        {"the same token while not ready", stranger, "/v1/credentials", grant(open_token), 0, nobody, false},
        {"the same token, membership required", stranger, "/v1/credentials", grant(open_token), 0, nobody, true,
         RoomSeal::Required},
        {"the same token, seal off", stranger, "/v1/credentials", grant(open_token), 0, somebody, true,
         RoomSeal::Off},
        {"a sealed grant's token", stranger, "/v1/credentials", grant(sealed_token), 0, nobody},
        {"an expired grant's token", stranger, "/v1/credentials", grant(open_token), grant_lifetime, nobody},
        {"a token of another form", stranger, "/v1/credentials", grant(open_token + "x"), 0, nobody},
        {"no recent device left", stranger, "/v1/credentials", grant(crowded_token), 0, nobody},
        {"one of the recent devices", key_hex(100), "/v1/credentials", grant(crowded_token), 0, somebody},
        {"the recent devices' time is over", stranger, "/v1/credentials", grant(crowded_token), 600, somebody},

        {"holder of a live pairing code", stranger, "/v1/pairings/claim", json{{"code", code}}, 0, somebody},
        {"the code at its expiry", stranger, "/v1/pairings/claim", json{{"code", code}}, offer_lifetime, nobody},
        {"the code on another route", stranger, "/v1/credentials", json{{"code", code}}, 0, nobody},
        {"a made-up code", stranger, "/v1/pairings/claim", json{{"code", std::string(43, 'c')}}, 0, nobody},
        {"a body that is not an object", stranger, "/v1/pairings/claim", json::array({code}), 0, nobody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sets readiness, seal and time itself, because nothing is restored between
        // cases.
        store.config.ready = c.ready;
        store.config.room_seal = c.seal;
        now = start + c.later;
        EXPECT_EQ(caller_standing(store, find_signed_route(c.path), c.caller, c.body, now), c.standing);
    }
}

// Sixteen pairings leave no room for a claim, so a code is no longer what lets its holder in.
TEST_F(StandingTest, ACodeWithoutRoomForItsPairingIsNothing) {
    // Pairings are inserted directly, without a claim, until the store holds `max_pairings` of
    // them.
    for (int i = 0; store.pairs.size() < max_pairings; ++i)
        store.insert_pairing("id" + std::to_string(i), Pairing{"id" + std::to_string(i), key_hex(50 + i), now});
    EXPECT_EQ(caller_standing(store, find_signed_route("/v1/pairings/claim"), stranger, {{"code", code}}, now),
              Standing::nobody);
}

}  // namespace
}  // namespace vemo
