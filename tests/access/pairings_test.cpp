// Pairing offers and their link, claims, the pairing list, removal, and the owner-set
// transport endpoint.
#include <gtest/gtest.h>

#include "access/checks.hpp"
#include "common/base64.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::key_hex;

// The refusal that any non-owner gets on owner-only routes; the tests compare it byte for byte.
constexpr std::string_view not_an_owner = "Choose one of this relay’s owner identities.";
// One answer for every well-formed code that cannot be claimed, whether it is unknown, already
// spent, refused for lack of room or expired.
constexpr std::string_view link_expired = "This pairing link has expired. Open Vemo and pair again.";

// Adds helpers that read an offer's code back out of the link in the reply to the owner's offer
// call.
class PairingTest : public test::AccessFixture {
protected:
    // The offer's code, read back from its link.
    json offer_payload(const json& reply) {
        // The link must start with the fixed prefix; `rfind` at position 0 only matches there, so
        // it serves as a starts-with test.
        std::string url = reply["url"];
        const std::string prefix = "https://app.example/j/#vemo=";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        // Everything after the prefix is URL-safe base64 of a JSON text.
        auto text = base64_decode(url.substr(prefix.size()), Base64::UrlSafe);
        EXPECT_TRUE(text);
        auto payload = parse_json(as_text(*text));
        EXPECT_TRUE(payload);
        return *payload;
    }
    // Makes a fresh offer as the owner with an empty body and returns its code, ready to be
    // claimed.
    std::string new_code() {
        auto r = call("/v1/pairings", owner, json::object());
        EXPECT_TRUE(r.has_value());
        return offer_payload(*r)["code"];
    }
};

TEST_F(PairingTest, OwnerSentenceUsesTheRightQuotationMark) {
    // The sentence has 44 characters, and its typographic apostrophe takes three bytes in UTF-8,
    // which gives 46 bytes; an ASCII apostrophe would give 44.
    EXPECT_EQ(not_an_owner.size(), 46u);
    EXPECT_API_ERROR(call("/v1/pairings", key_hex(1), json::object()), 403, not_an_owner);
}

// Each block sets up one cause of refusal, checks its answer and state, then undoes it so the next
// cause is reached.
TEST_F(PairingTest, OfferRefusalsInOrder) {
    store.config.ready = false;
    store.config.status = "Vemo is starting.";
    // A stranger still gets the owner refusal while the node is not ready, so the caller is
    // checked before readiness.
    EXPECT_API_ERROR(call("/v1/pairings", key_hex(1), json::object()), 403, not_an_owner);  // before readiness
    EXPECT_API_ERROR(call("/v1/pairings", owner, json::object()), 503, "Vemo is starting.");
    store.config.ready = true;

    // With the fixture's random draws failing, no code can be made, and the offer is refused
    // without leaving anything in the store.
    draws->failing = true;
    EXPECT_API_ERROR(call("/v1/pairings", owner, json::object()), 503, "Vemo is temporarily unavailable.");
    EXPECT_TRUE(store.offers.empty());
    draws->failing = false;

    // An offer whose link cannot be written (an endpoint that is not UTF-8) is not kept.
    store.config.transport_endpoint = "vemo://\xff";
    EXPECT_API_ERROR(call("/v1/pairings", owner, json::object()), 503, "Pairing could not be prepared.");
    EXPECT_TRUE(store.offers.empty());
    store.config.transport_endpoint.reset();

    // 15 offers leave room for one more; 16 do not.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(call("/v1/pairings", owner, json::object()));
    // An unknown body field is ignored; this is the sixteenth live offer.
    ASSERT_TRUE(call("/v1/pairings", owner, {{"ignored", true}}));
    EXPECT_API_ERROR(call("/v1/pairings", owner, json::object()), 429, "Remove an old pairing first.");
    // Offers live 300 seconds, so at exactly 300 seconds later all 16 count as expired and are
    // swept, and the store then holds only the new one.
    now += 300;  // all 16 expire
    ASSERT_TRUE(call("/v1/pairings", owner, json::object()));
    EXPECT_EQ(store.offers.size(), 1u);
}

// The pairing count and the offer count are each limited: 15 pairings plus one pending offer still
// allow a new offer, but 16 pairings refuse both new offers and claims.
TEST_F(PairingTest, SixteenPairingsStopNewOffersAndClaims) {
    std::string spare = new_code();
    for (int i = 0; i < 15; ++i) pair_device(key_hex(i));
    EXPECT_EQ(store.pairs.size(), 15u);
    std::string late = new_code();  // 15 pairings still allow an offer
    ASSERT_TRUE(call("/v1/pairings/claim", key_hex(15), {{"code", spare}}));
    EXPECT_API_ERROR(call("/v1/pairings", owner, json::object()), 429, "Remove an old pairing first.");
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(16), {{"code", late}}), 401, link_expired);
    // Offers are keyed by the hash of their code; the claim was refused for lack of room before
    // the offer was consumed, so `late` stays pending.
    EXPECT_TRUE(store.offers.contains(token_hash_hex(late)));  // refused before it was spent
}

TEST_F(PairingTest, OfferLinkAndClaim) {
    auto offer = call("/v1/pairings", owner, {{"v", 1}});
    ASSERT_TRUE(offer.has_value());
    // The offer reply has exactly two fields, the link and `expiresAt`.
    EXPECT_EQ(offer->size(), 2u);
    EXPECT_EQ((*offer)["expiresAt"], now + 300);
    json payload = offer_payload(*offer);
    // Comparing the dumps checks that the link carries exactly these four fields and nothing else.
    EXPECT_EQ(
        payload.dump(),
        json({{"code", payload["code"]}, {"endpoint", "https://node.example"}, {"expiresAt", now + 300}, {"v", 1}})
            .dump());
    std::string code = payload["code"];
    EXPECT_TRUE(is_token_text(code));
    EXPECT_EQ(store.offers.at(token_hash_hex(code)), now + 300);
    // Only the hash of the code is kept as the key.
    EXPECT_FALSE(store.offers.contains(code));  // only the hash is kept
    // Offers live in memory only; no state file has been written yet.
    EXPECT_EQ(file_text(), "(no file)");        // offers are never saved

    const std::string device = key_hex(7);
    // 299 seconds after the offer is its last second; at 300 the sweep would drop it.
    now += 299;
    auto claim = call("/v1/pairings/claim", device, {{"code", code}, {"other", 1}});
    ASSERT_TRUE(claim.has_value()) << claim.error().message;
    // The claim reply has exactly three fields; the unknown `other` field in the request is
    // ignored.
    EXPECT_EQ(claim->size(), 3u);
    EXPECT_EQ((*claim)["endpoint"], "https://node.example");
    EXPECT_EQ((*claim)["version"], 1);
    std::string id = (*claim)["id"];
    EXPECT_TRUE(is_token_text(id));
    // The pairing records the claiming device's key and the claim time, not the time of the offer.
    EXPECT_EQ(store.pairs.at(id), (Pairing{id, device, now}));
    // Claiming spends the offer, and unlike offers, pairings are saved to the state file.
    EXPECT_TRUE(store.offers.empty());
    EXPECT_NE(file_text().find(id), std::string::npos);

    // The same code again, and the same device pairing twice with new codes.
    EXPECT_API_ERROR(call("/v1/pairings/claim", device, {{"code", code}}), 401, link_expired);
    // Each pairing gets its own id, so the same device can hold two pairings.
    pair_device(device);
    EXPECT_EQ(store.pairs.size(), 2u);
}

TEST_F(PairingTest, ClaimRefusals) {
    std::string code = new_code();
    // Requests without a string `code` are malformed (400); well-formed strings that match no
    // offer get the expired-link answer (401).
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), json::object()), 400, "Invalid request.");
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", 5}}), 400, "Invalid request.");
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", nullptr}}), 400, "Invalid request.");
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", code + "A"}}), 401, link_expired);
    // A code shifted by one character with a trailing `+`, and a made-up 43-character code, are
    // answered like an expired link.
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", code.substr(1) + "+"}}), 401, link_expired);
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", std::string(43, 'A')}}), 401, link_expired);
    // None of the failed claims touched the pending offer.
    EXPECT_EQ(store.offers.size(), 1u);

    // At its expiry the offer is gone (the sweep dropped it).
    now += 300;
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", code}}), 401, link_expired);
    EXPECT_TRUE(store.pairs.empty());
}

// The offer is taken out before the step that needs random draws, so a failure there loses the
// offer, creates no pairing, and a retry is refused.
TEST_F(PairingTest, ClaimSpendsTheOfferEvenWhenItFailsLater) {
    std::string code = new_code();
    draws->failing = true;
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", code}}), 503, "Vemo is temporarily unavailable.");
    draws->failing = false;
    EXPECT_TRUE(store.offers.empty());
    EXPECT_TRUE(store.pairs.empty());
    EXPECT_API_ERROR(call("/v1/pairings/claim", key_hex(1), {{"code", code}}), 401, link_expired);
}

TEST_F(PairingTest, ListShowsIdsAndTimesOnly) {
    // Non-owners get a different sentence here than on the offer route.
    EXPECT_API_ERROR(call("/v1/pairings/list", key_hex(1), json::object()), 403, "Node approval required.");
    std::string a = pair_device(key_hex(1));
    now += 10;
    std::string b = pair_device(key_hex(2));
    auto r = call("/v1/pairings/list", owner, json::object());
    ASSERT_TRUE(r.has_value());
    std::map<std::string, std::uint64_t> seen;
    for (const json& p : (*r)["pairings"]) {
        // Each entry carries exactly its id and `createdAt`; `createdAt` is the claim time, so `a`
        // shows 10 seconds before `b`.
        EXPECT_EQ(p.size(), 2u) << p.dump();  // the device key is not shown
        seen[p["id"]] = p["createdAt"];
    }
    EXPECT_EQ(seen, (std::map<std::string, std::uint64_t>{{a, now - 10}, {b, now}}));
}

// For both removal routes, the body is validated before the caller, so even a stranger with a
// malformed id gets 400.
TEST_F(PairingTest, RemoveRefusalsInOrder) {
    const std::string device = key_hex(1);
    std::string id = pair_device(device);
    const ApiError bad = api_error(400, "Invalid request.");
    const ApiError denied = api_error(403, "Approval required.");
    for (const char* path : {"/v1/pairings/remove", "/v1/pairings/remove-self"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(path, owner, json::object()).error(), bad);
        EXPECT_EQ(call(path, owner, {{"id", 1}}).error(), bad);
        // An extra character makes the id malformed (400), unlike a well-formed unknown id (403).
        EXPECT_EQ(call(path, owner, {{"id", id + "x"}}).error(), bad);
        EXPECT_EQ(call(path, key_hex(9), {{"id", id + "x"}}).error(), bad);  // checked before the caller
    }
    EXPECT_EQ(call("/v1/pairings/remove", device, {{"id", id}}).error(), denied);  // a device is no owner
    // `remove-self` accepts only the pairing's own device: the owner, another key, and the device
    // naming an unknown id are all refused alike, and the pairing survives.
    EXPECT_EQ(call("/v1/pairings/remove-self", owner, {{"id", id}}).error(), denied);
    EXPECT_EQ(call("/v1/pairings/remove-self", key_hex(2), {{"id", id}}).error(), denied);
    EXPECT_EQ(call("/v1/pairings/remove-self", device, {{"id", std::string(43, 'A')}}).error(), denied);
    EXPECT_EQ(store.pairs.size(), 1u);
}

// Removing a pairing deletes the grants made under it and their revision entries; grants under
// another pairing of the same device remain.
TEST_F(PairingTest, RemoveTakesTheGrantsAlong) {
    const std::string device = key_hex(1);
    std::string id = pair_device(device);
    std::string other = pair_device(device);
    std::string token = make_grant(id, device, test::scope_hex(1));
    std::string kept = make_grant(other, device, test::scope_hex(1));
    add_members(id, device, token, {key_hex(3)});
    ASSERT_TRUE(store.grant_revisions.contains(token_hash_hex(token)));

    auto r = call("/v1/pairings/remove-self", device, {{"id", id}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value().dump(), R"({"removed":true})");
    EXPECT_FALSE(store.pairs.contains(id));
    EXPECT_FALSE(store.grants.contains(token_hash_hex(token)));
    EXPECT_TRUE(store.grants.contains(token_hash_hex(kept)));
    EXPECT_FALSE(store.grant_revisions.contains(token_hash_hex(token)));
    EXPECT_EQ(file_text().find(id), std::string::npos);
    // The removed grant's token no longer opens `/v1/credentials`.
    EXPECT_API_ERROR(call("/v1/credentials", device, {{"grant", token}}), 403, "Call access has expired.");

    // An owner may remove an unknown id: it saves and answers the same.
    std::string before = file_text();
    // The file is deleted before the owner's removal of an unknown id, so finding the same text
    // afterwards shows the call saved the state again and still answered `removed`.
    std::filesystem::remove(state_path);
    EXPECT_EQ(call("/v1/pairings/remove", owner, {{"id", std::string(43, 'Z')}}).value().dump(), R"({"removed":true})");
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(call("/v1/pairings/remove", owner, {{"id", other}}));
    EXPECT_TRUE(store.pairs.empty());
    EXPECT_TRUE(store.grants.empty());
}

TEST_F(PairingTest, TransportEndpoint) {
    // The owner check comes before the value check: a stranger gets 403 even for an empty address.
    EXPECT_EQ(set_transport_endpoint(store, key_hex(1), "vemo://x").error(), api_error(403, not_an_owner));
    EXPECT_EQ(set_transport_endpoint(store, key_hex(1), "").error(), api_error(403, not_an_owner));
    const ApiError invalid = api_error(400, "Invalid transport address.");
    EXPECT_EQ(set_transport_endpoint(store, owner, "").error(), invalid);
    // Addresses may be at most 2048 bytes and not empty; a refused value leaves the endpoint
    // unset.
    EXPECT_EQ(set_transport_endpoint(store, owner, std::string(2049, 'a')).error(), invalid);
    EXPECT_FALSE(store.config.transport_endpoint);
    EXPECT_TRUE(set_transport_endpoint(store, owner, std::string(2048, 'a')));
    ASSERT_TRUE(set_transport_endpoint(store, owner, "vemo://node"));
    EXPECT_EQ(store.config.transport_endpoint, "vemo://node");
    // The new endpoint is saved in the state file.
    EXPECT_NE(file_text().find(R"("transport_endpoint":"vemo://node")"), std::string::npos);

    // Offers, claims and grants now hand out the stored endpoint.
    auto offer = call("/v1/pairings", owner, json::object());
    json payload = offer_payload(*offer);
    EXPECT_EQ(payload["endpoint"], "vemo://node");
    auto claim = call("/v1/pairings/claim", key_hex(1), {{"code", payload["code"]}});
    EXPECT_EQ((*claim)["endpoint"], "vemo://node");
    auto grant = call("/v1/grants", key_hex(1), {{"pairing", (*claim)["id"]}, {"scope", test::scope_hex(1)}});
    EXPECT_EQ((*grant)["endpoint"], "vemo://node");
}

}  // namespace
}  // namespace vemo
