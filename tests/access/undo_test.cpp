// A save that fails leaves both the state file and the store as they were, on every route
// that saves; the same request succeeds once saving works again.
#include <gtest/gtest.h>

#include <functional>

#include "access/checks.hpp"
#include "common/base64.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::key_hex;

class UndoTest : public test::AccessFixture {
protected:
    void SetUp() override {
        pairing = pair_device(device);
        other_pairing = pair_device(key_hex(5));
        token = make_grant(pairing, device, test::scope_hex(1));
        add_members(pairing, device, token, {key_hex(2), key_hex(3)});
        make_grant(other_pairing, key_hex(5), test::scope_hex(1));
    }

    const std::string device = key_hex(1);
    std::string pairing;
    std::string other_pairing;
    std::string token;
};

TEST_F(UndoTest, EveryRouteThatSaves) {
    struct Case {
        std::string name;
        std::function<ApiResult()> request;
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        {"remove a pairing",
         [&] {
             return call("/v1/pairings/remove", owner, {{"id", pairing}});
         },
         "The pairing could not be removed."},
        {"remove one's own pairing",
         [&] {
             return call("/v1/pairings/remove-self", key_hex(5), {{"id", other_pairing}});
         },
         "The pairing could not be removed."},
        {"new grant",
         [&] {
             return call("/v1/grants", device, {{"pairing", pairing}, {"scope", test::scope_hex(2)}});
         },
         "Call access could not be saved."},
        {"renew a grant",
         [&] {
             now += 50;  // the remembered revisions still live
             return call("/v1/grants", device, {{"pairing", pairing}, {"scope", test::scope_hex(1)}});
         },
         "Call access could not be saved."},
        {"revoke a grant",
         [&] {
             return call("/v1/grants/remove", device, {{"pairing", pairing}, {"grant", token}});
         },
         "Call access could not be revoked."},
        {"vouch",
         [&] {
             return call("/v1/grants/vouch", key_hex(2), {{"v", 1}, {"grant", token}, {"add", {key_hex(9)}}});
         },
         "Call access could not be saved."},
        {"edit members",
         [&] {
             return call("/v1/grants/devices", device,
                         {{"v", 1},
                          {"pairing", pairing},
                          {"grant", token},
                          {"revision", 1000},
                          {"add", {key_hex(7)}},
                          {"remove", {key_hex(2)}},
                          {"seal", true}});
         },
         "Call access could not be saved."},
        {"transport endpoint",
         [&]() -> ApiResult {
             auto r = set_transport_endpoint(store, owner, "vemo://new");
             if (!r) return {in_place_error, r.error()};
             return reply(json::object());
         },
         "Pairing could not be saved."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t start = now;
        const std::string memory = test::snapshot(store);
        const std::string file = file_text();
        break_saving();
        auto failed = c.request();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), api_error(503, c.sentence));
        EXPECT_EQ(test::snapshot(store), memory);
        EXPECT_EQ(file_text(), file);
        mend_saving();
        // A refused request may be repeated as it was (the same revision included).
        now = start;
        auto repeated = c.request();
        ASSERT_TRUE(repeated.has_value()) << repeated.error().message;
        EXPECT_NE(file_text(), file);
        // Set the next case up from scratch.
        store.pairs.clear();
        store.grants.clear();
        store.grant_revisions.clear();
        store.config.transport_endpoint.reset();
        SetUp();
    }
}

TEST_F(UndoTest, AClaimThatCannotBeSavedIsSpent) {
    auto offer = call("/v1/pairings", owner, json::object());
    std::string url = (*offer)["url"];
    auto payload = parse_json(as_text(*base64_decode(url.substr(url.find("#vemo=") + 6), Base64::UrlSafe)));
    std::string code = (*payload)["code"];
    std::string memory_before = test::snapshot(store);
    const std::string file = file_text();
    break_saving();
    EXPECT_EQ(call("/v1/pairings/claim", key_hex(8), {{"code", code}}).error(),
              api_error(503, "Pairing could not be saved. Pair again."));
    mend_saving();
    EXPECT_EQ(file_text(), file);
    EXPECT_TRUE(store.offers.empty());
    store.offers[token_hash_hex(code)] = now + 300;  // put the spent offer back for the comparison
    EXPECT_EQ(test::snapshot(store), memory_before);
    store.offers.clear();
    EXPECT_EQ(call("/v1/pairings/claim", key_hex(8), {{"code", code}}).error().status, 401);
}

}  // namespace
}  // namespace vemo
