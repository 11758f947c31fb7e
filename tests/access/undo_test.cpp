// A save that fails leaves both the state file and the store as they were, on every route
// that saves; the same request succeeds once saving works again. A save whose new file is in
// place keeps the change, even when flushing the folder after it fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "access/checks.hpp"
#include "common/file.hpp"
#include "fixture.hpp"
#include "support/descriptors.hpp"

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
    const std::string code = offer_code();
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

// The new file is renamed into place, then its folder cannot be opened to flush it. The file
// already holds the change and the next start loads it, so the route answers as saved and keeps
// the change: the reply, the memory and the file read again agree, and nobody is told to redo
// what was done.
TEST_F(UndoTest, AChangeInTheFileIsKeptWhenOnlyTheFolderFlushFails) {
    {
        // The descriptor limit fails the folder's flush after the rename, and only that.
        test::OneDescriptorLeft scarce;
        bool renamed = false;
        EXPECT_EQ(replace_file_atomically(dir.file("probe"), "new", dir.file("probe.new"), &renamed).value(), EMFILE);
        EXPECT_TRUE(renamed);
    }
    const std::string code = offer_code();
    const std::string claimant = key_hex(8);
    const std::string other_token = make_grant(other_pairing, key_hex(5), test::scope_hex(1));
    struct Case {
        std::string name;
        std::function<ApiResult()> request;
        std::function<bool()> changed;  // the change is in memory
    };
    const std::vector<Case> cases = {
        {"claim",
         [&] {
             return call("/v1/pairings/claim", claimant, {{"code", code}});
         },
         [&] {
             return std::any_of(store.pairs.begin(), store.pairs.end(),
                                [&](const auto& p) { return p.second.key == claimant; });
         }},
        {"removal",
         [&] {
             return call("/v1/pairings/remove", owner, {{"id", pairing}});
         },
         [&] { return !store.pairs.contains(pairing) && !store.grants.contains(token_hash_hex(token)); }},
        {"members",
         [&] {
             return call("/v1/grants/devices", key_hex(5),
                         {{"v", 1},
                          {"pairing", other_pairing},
                          {"grant", other_token},
                          {"revision", 1},
                          {"add", {key_hex(7)}}});
         },
         [&] { return store.member_total() == 1; }},
        {"transport endpoint",
         [&]() -> ApiResult {
             auto r = set_transport_endpoint(store, owner, "vemo://new");
             if (!r) return {in_place_error, r.error()};
             return reply(json::object());
         },
         [&] { return store.config.transport_endpoint == "vemo://new"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiResult answered = api_error(500, "not run");
        {
            test::OneDescriptorLeft scarce;
            answered = c.request();
        }
        EXPECT_TRUE(answered.has_value()) << answered.error().message;
        EXPECT_TRUE(c.changed());
        AccessStore next_start(store.config, draws->source());
        next_start.config.transport_endpoint.reset();
        ASSERT_TRUE(load_access_state(next_start));
        EXPECT_EQ(test::saved_snapshot(next_start), test::saved_snapshot(store));
    }
}

}  // namespace
}  // namespace vemo
