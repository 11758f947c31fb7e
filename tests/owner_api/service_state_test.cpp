// The access API behind both transports: size limit, caller limit, "/v1/peers" and the node
// follow-ups, the two control handlers, and the answers to poisoned locks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "access/routes.hpp"
#include "access/store.hpp"
#include "link/advert.hpp"
#include "node_double.hpp"
#include "service/owner_api/node_handle.hpp"
#include "service/owner_api/service_state.hpp"
#include "test_signer.hpp"

namespace vemo {
namespace {

using test::fixed_now;

// owner_key is the configured owner and device_key is paired in make_state. stranger_key belongs
// to no pairing until a test adds one.
const std::string owner_key = std::string(64, 'a');
const std::string device_key = std::string(64, 'b');
const std::string stranger_key = std::string(64, 'c');
// Pairing ids here are 43 characters. The second pairing in later tests uses 43 'Q's.
const std::string pairing_id = std::string(43, 'P');
// The scope is 64 lowercase characters. The peers tests show that upper case is refused.
const std::string scope = std::string(64, 'd');

// Builds a ready service state whose config has the owner key and one TURN URL. The store holds
// one pairing for device_key, made 100 seconds before fixed_now.
std::shared_ptr<ServiceState> make_state() {
    auto config = AccessConfig::create("https://node.example.com", "https://app.example.com/pair", owner_key,
                                       Bytes(32, 'k'), std::nullopt);
    EXPECT_TRUE(config);
    config->ready = true;
    config->turn_urls = {"turn:203.0.113.5:3478?transport=udp"};
    AccessStore store(std::move(*config));
    store.insert_pairing(pairing_id, Pairing{pairing_id, device_key, fixed_now - 100});
    return std::make_shared<ServiceState>(std::move(store));
}

// Throws while the guard is held, so the mutex is poisoned as the guard unwinds. The exception is
// swallowed so the test can go on.
template <class T>
void poison(PoisonMutex<T>& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
}

// Takes the slot's write lock and stores the node in it. The first dereference goes through the
// lock result and the second reaches the slot itself.
void put_node(ServiceState& state, std::shared_ptr<NodeHandle> node) {
    auto slot = state.node_slot.write();
    ASSERT_TRUE(slot);
    **slot = std::move(node);
}

// Builds a /v1/peers body for the fixture's pairing, scope and device, with each advert turned
// into JSON. Revision defaults to 1, so a second call with the default repeats the same revision.
json peers_body(const std::vector<link::Event>& adverts, std::uint64_t revision = 1) {
    json peers = json::array();
    for (const auto& e : adverts) peers.push_back(link::event_to_json(e));
    return json{
        {"pairing", pairing_id}, {"scope", scope}, {"device", device_key}, {"peers", peers}, {"revision", revision}};
}

// Builds a signed peer advert from a seeded identity at a test address. Different seeds give
// different keys, and different address bytes give different sockets.
link::Event peer_advert(std::uint8_t seed, std::uint8_t address) {
    auto identity = test::identity_from_seed(seed);
    auto advert = link::build_peer_advert(*identity, test::peer_socket(address), std::nullopt, fixed_now);
    EXPECT_TRUE(advert);
    return advert->event;
}

// Opens a grant for the fixture pairing and scope as the paired device, and returns its token.
std::string grant_token(ServiceState& state) {
    auto grant = handle_control_request(state, device_key, "/v1/grants",
                                        json{{"pairing", pairing_id}, {"scope", scope}}, fixed_now);
    EXPECT_TRUE(grant) << grant.error().message;
    return (*grant)["token"];
}

// The 8192-byte limit counts the body as write_json writes it. The pad is sized from the length of
// the body with an empty pad, making the first body exactly 8192 bytes. That body reaches routing
// and gets 404 for the unknown path, while one more byte is refused with 413.
TEST(HandleControlRequest, BodyOfExactly8192BytesIsHandled) {
    auto state = make_state();
    json body = json::object();
    body["pad"] = "";
    std::size_t base = write_json(body).size();
    body["pad"] = std::string(8192 - base, 'x');
    ASSERT_EQ(write_json(body).size(), 8192u);
    auto handled = handle_control_request(*state, owner_key, "/v1/nothing", body, fixed_now);
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().status, 404);

    body["pad"] = std::string(8193 - base, 'x');
    auto refused = handle_control_request(*state, owner_key, "/v1/nothing", body, fixed_now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ApiError{413, "Request too large."}));
}

TEST(HandleControlRequest, CallerLimitCountsPerKeyAndAdmitsKnownKeysToAFullTable) {
    auto state = make_state();
    // One key gets 120 answered requests in its window, each a 404 here, and the 121st is 429.
    // Refused requests still count.
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(handle_control_request(*state, stranger_key, "/v1/x", json::object(), fixed_now).error().status, 404);
    auto limited = handle_control_request(*state, stranger_key, "/v1/x", json::object(), fixed_now);
    EXPECT_EQ(limited.error(), (ApiError{429, "Too many requests. Try again shortly."}));

    {
        // Fills the caller table with 300 other keys whose windows end a minute later. An unknown
        // key is then told the node is busy, while the owner and a paired device still reach
        // routing.
        auto store = state->store.lock();
        for (int i = 0; i < 300; ++i)
            (*store)->caller_windows.insert_or_assign("k" + std::to_string(i), RateWindow{fixed_now + 60, 1});
    }
    auto busy = handle_control_request(*state, std::string(64, 'e'), "/v1/x", json::object(), fixed_now);
    EXPECT_EQ(busy.error(), (ApiError{429, "Vemo is busy. Try again shortly."}));
    EXPECT_EQ(handle_control_request(*state, owner_key, "/v1/x", json::object(), fixed_now).error().status, 404);
    EXPECT_EQ(handle_control_request(*state, device_key, "/v1/x", json::object(), fixed_now).error().status, 404);
}

// Fresh keys cost nothing. With the caller table full of them (arriving ten a second on a
// hand-moved clock), every new one is told the node is busy, while a member of a live grant and
// the holder of an open grant's token are counted and answered, each within its own 120 a minute.
TEST(HandleControlRequest, FreshKeysDoNotShutOutACallsParticipants) {
    auto state = make_state();
    static const test::TestSigner member(7), holder(8);
    // The first grant, for the fixture scope, gets the member added and is sealed. The second
    // grant, opened for another scope, is the one whose token admits the holder.
    const std::string sealed = grant_token(*state);
    auto devices = handle_control_request(
        *state, device_key, "/v1/grants/devices",
        json{{"v", 1}, {"pairing", pairing_id}, {"grant", sealed}, {"revision", 1}, {"add", {member.pubkey()}},
             {"seal", true}},
        fixed_now);
    ASSERT_TRUE(devices) << devices.error().message;
    auto opened = handle_control_request(*state, device_key, "/v1/grants",
                                         json{{"pairing", pairing_id}, {"scope", std::string(64, 'e')}}, fixed_now);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string open = (*opened)["token"];

    const ApiError busy{429, "Vemo is busy. Try again shortly."};
    // The clock moves one second per ten keys, so key 299 arrives at fixed_now + 29.
    std::uint64_t now = fixed_now;
    for (int i = 0; i < 300; ++i) {
        now = fixed_now + static_cast<std::uint64_t>(i / 10);
        auto r = handle_control_request(*state, sha256_hex("fresh " + std::to_string(i)), "/v1/credentials",
                                        json{{"grant", sealed}}, now);
        ASSERT_FALSE(r);
        // The first 255 fresh keys take caller slots and are refused with 403, since the sealed
        // grant does not name them. Together with the device's slot from the grant calls, they
        // fill the table, so later keys get 429.
        ASSERT_EQ(r.error().status, i < 255 ? 403 : 429) << i;  // the device holds one slot
    }
    // The sealed grant's member is still admitted and answered with a credential while the table
    // is full.
    auto asked = handle_control_request(*state, member.pubkey(), "/v1/credentials", json{{"grant", sealed}}, now);
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_TRUE(asked->contains("credential"));
    // The open grant's token admits a key that no grant names.
    auto held = handle_control_request(*state, holder.pubkey(), "/v1/credentials", json{{"grant", open}}, now);
    ASSERT_TRUE(held) << held.error().message;
    // The token must match exactly: one appended character leaves a fresh key busy.
    EXPECT_EQ(handle_control_request(*state, sha256_hex("one more"), "/v1/credentials", json{{"grant", open + "x"}}, now)
                  .error(),
              busy);
    EXPECT_EQ(handle_control_request(*state, holder.pubkey(), "/v1/credentials", json{{"grant", sealed}}, now)
                  .error()
                  .status,
              403);  // a key let in by its token is still refused what the token does not open
    {
        auto store = state->store.lock();
        ASSERT_TRUE(store);
        // The member and the holder were let in beyond the full table, so it holds two more than
        // max_rate_keys.
        EXPECT_EQ((*store)->caller_windows.size(), max_rate_keys + 2);
    }

    // The member's own limit holds: 120 in its window, refused ones counted too.
    for (int i = 2; i <= 120; ++i)
        ASSERT_TRUE(handle_control_request(*state, member.pubkey(), "/v1/credentials", json{{"grant", sealed}}, now))
            << i;
    EXPECT_EQ(handle_control_request(*state, member.pubkey(), "/v1/credentials", json{{"grant", sealed}}, now).error(),
              (ApiError{429, "Too many requests. Try again shortly."}));
}

// A poisoned store mutex and a node slot poisoned while its write guard was held both give 503 on
// a control request.
TEST(HandleControlRequest, PoisonedLocksAnswerUnavailable) {
    auto state = make_state();
    poison(state->store);
    EXPECT_EQ(handle_control_request(*state, owner_key, "/v1/pairings/list", json::object(), fixed_now).error(),
              (ApiError{503, "Vemo is temporarily unavailable."}));

    auto other = make_state();
    try {
        auto slot = other->node_slot.write();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(handle_control_request(*other, owner_key, "/v1/pairings/list", json::object(), fixed_now).error(),
              (ApiError{503, "Vemo is temporarily unavailable."}));
    // With the slot's lock poisoned, node() returns nothing at all, unlike the readable but empty
    // slot in SlotIsEmptyUntilANodeIsPut.
    EXPECT_FALSE(other->node());
}

TEST(PeersRoute, RefusesEachMalformedPart) {
    auto state = make_state();
    // With the node slot empty, /v1/peers is 404 even for a valid body from the paired device.
    EXPECT_EQ(handle_control_request(*state, device_key, "/v1/peers", peers_body({}), fixed_now).error(),
              (ApiError{404, "Not found."}));

    test::NodeDouble node;
    put_node(*state, node.handle);
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::string caller;
        ApiError error;
    };
    // Each row breaks one part of an otherwise valid body. The pairing, scope and device fields
    // give 400 "Invalid request.", a pairing that is not the caller's gives 403, and peers and
    // revision each have their own sentence. A negative, fractional or text revision is refused
    // alike.
    const std::vector<Case> cases = {
        {"pairing missing", [](json& b) { b.erase("pairing"); }, device_key, {400, "Invalid request."}},
        {"pairing not text", [](json& b) { b["pairing"] = 1; }, device_key, {400, "Invalid request."}},
        {"another's pairing", [](json&) {}, stranger_key, {403, "Vemo is no longer paired. Pair it again."}},
        {"scope upper case", [](json& b) { b["scope"] = std::string(64, 'D'); }, device_key, {400, "Invalid request."}},
        {"device short", [](json& b) { b["device"] = std::string(63, 'b'); }, device_key, {400, "Invalid request."}},
        {"peers missing", [](json& b) { b.erase("peers"); }, device_key, {400, "Invalid peer routes."}},
        {"peers not events", [](json& b) { b["peers"] = json::array({1}); }, device_key, {400, "Invalid peer routes."}},
        {"revision negative", [](json& b) { b["revision"] = -1; }, device_key, {400, "Invalid peer revision."}},
        {"revision fraction", [](json& b) { b["revision"] = 1.5; }, device_key, {400, "Invalid peer revision."}},
        {"revision text", [](json& b) { b["revision"] = "1"; }, device_key, {400, "Invalid peer revision."}},
        {"advert of the node itself",
         [&](json& b) {
             // An advert signed with the node's own identity is refused as a peer route.
             auto own = link::build_peer_advert(*node.handle->identity, test::peer_socket(1), std::nullopt, fixed_now);
             b["peers"] = json::array({link::event_to_json(own->event)});
         },
         device_key,
         {403, "Peer routes were refused."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh valid body holding one peer.
        json body = peers_body({peer_advert(0x61, 2)});
        c.change(body);
        auto result = handle_control_request(*state, c.caller, "/v1/peers", body, fixed_now);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // After all the refusals, the mesh was never woken and the peer table is still empty.
    EXPECT_EQ(node.wake_count(), 0u);
    EXPECT_EQ(node.peer_table_size(), 0u);
}

TEST(PeersRoute, AppliesTheDirectoryToThePeerTableAndWakesTheMesh) {
    auto state = make_state();
    test::NodeDouble node;
    put_node(*state, node.handle);

    // Both adverts enter the peer table, and the mesh is woken once with both.
    auto result = handle_control_request(*state, device_key, "/v1/peers",
                                         peers_body({peer_advert(0x61, 2), peer_advert(0x62, 3)}), fixed_now);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(write_json(*result), R"({"connectedPeers":3,"ok":true})");
    EXPECT_EQ(node.peer_table_size(), 2u);
    ASSERT_EQ(node.wake_count(), 1u);
    EXPECT_EQ(node.last_wake().size(), 2u);

    // The same revision again is stale and changes nothing.
    auto stale = handle_control_request(*state, device_key, "/v1/peers", peers_body({peer_advert(0x63, 4)}), fixed_now);
    // The stale body's advert is not added, and there is no second wake.
    EXPECT_EQ(stale.error(), (ApiError{403, "Peer routes were refused."}));
    EXPECT_EQ(node.peer_table_size(), 2u);
    EXPECT_EQ(node.wake_count(), 1u);
}

// Eight peers under one scope are accepted. A ninth, under another scope, is refused as a whole:
// the peer table keeps eight, there is no wake, and the directory keeps one route set.
TEST(PeersRoute, NinthPeerIsRefusedAndBothTablesStay) {
    auto state = make_state();
    test::NodeDouble node;
    put_node(*state, node.handle);
    std::vector<link::Event> eight;
    for (std::uint8_t i = 0; i < 8; ++i)
        eight.push_back(peer_advert(static_cast<std::uint8_t>(0x70 + i), static_cast<std::uint8_t>(10 + i)));
    ASSERT_TRUE(handle_control_request(*state, device_key, "/v1/peers", peers_body(eight), fixed_now));

    json ninth = peers_body({peer_advert(0x7f, 40)});
    // With another scope, the ninth peer arrives as its own route set rather than as a repeat of
    // the first.
    ninth["scope"] = std::string(64, 'e');
    auto refused = handle_control_request(*state, device_key, "/v1/peers", ninth, fixed_now);
    EXPECT_EQ(refused.error(), (ApiError{403, "Peer routes were refused."}));
    EXPECT_EQ(node.peer_table_size(), 8u);
    EXPECT_EQ(node.wake_count(), 1u);
    auto directory = node.handle->directory.lock();
    EXPECT_EQ((*directory)->routes().size(), 1u);
}

// A node whose relay_stop flag is set answers 503 "connecting", and neither the directory nor the
// peer table changes.
TEST(PeersRoute, StoppedNodeLeavesTheDirectoryUnchanged) {
    auto state = make_state();
    test::NodeDouble node;
    put_node(*state, node.handle);
    node.handle->relay_stop->store(true);
    auto result =
        handle_control_request(*state, device_key, "/v1/peers", peers_body({peer_advert(0x61, 2)}), fixed_now);
    EXPECT_EQ(result.error(), (ApiError{503, "Your node is connecting."}));
    auto directory = node.handle->directory.lock();
    EXPECT_TRUE((*directory)->routes().empty());
    EXPECT_EQ(node.peer_table_size(), 0u);
}

// Two pairings each publish one peer. Removing the device's own pairing drops its route set and
// its peer, then wakes the mesh a third time with only the remaining peer.
TEST(PeersRoute, RemovingAPairingDropsItsRouteSetsAndTellsTheMesh) {
    auto state = make_state();
    test::NodeDouble node;
    put_node(*state, node.handle);
    const std::string other_id = std::string(43, 'Q');
    {
        auto store = state->store.lock();
        (*store)->insert_pairing(other_id, Pairing{other_id, stranger_key, fixed_now});
    }
    ASSERT_TRUE(handle_control_request(*state, device_key, "/v1/peers", peers_body({peer_advert(0x61, 2)}), fixed_now));
    json other = peers_body({peer_advert(0x62, 3)});
    other["pairing"] = other_id;
    other["device"] = stranger_key;
    ASSERT_TRUE(handle_control_request(*state, stranger_key, "/v1/peers", other, fixed_now));
    ASSERT_EQ(node.peer_table_size(), 2u);

    auto removed =
        handle_control_request(*state, device_key, "/v1/pairings/remove-self", json{{"id", pairing_id}}, fixed_now);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(write_json(*removed), R"({"removed":true})");
    auto directory = node.handle->directory.lock();
    ASSERT_EQ((*directory)->routes().size(), 1u);
    // Directory keys begin with the pairing id and a colon, so the remaining set is the other
    // pairing's.
    EXPECT_TRUE((*directory)->routes().begin()->first.starts_with(other_id + ":"));
    EXPECT_EQ(node.peer_table_size(), 1u);
    ASSERT_EQ(node.wake_count(), 3u);
    ASSERT_EQ(node.last_wake().size(), 1u);
}

// The credentials reply carries the node's advert with the node's pubkey. The same advert is
// returned up to 239 seconds after it was made. At 240 seconds a new one is built, with that time
// as created_at.
TEST(NodeFollowUps, CredentialsCarryTheNodeAdvertRebuiltAfter239Seconds) {
    auto state = make_state();
    test::NodeDouble node;
    put_node(*state, node.handle);
    std::string token = grant_token(*state);

    auto first = handle_control_request(*state, device_key, "/v1/credentials", json{{"grant", token}}, fixed_now);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->contains("node"));
    EXPECT_EQ((*first)["node"]["kind"], 24183);
    EXPECT_EQ((*first)["node"]["pubkey"], node.handle->identity->public_key_hex());
    auto same = handle_control_request(*state, device_key, "/v1/credentials", json{{"grant", token}}, fixed_now + 239);
    EXPECT_EQ((*same)["node"], (*first)["node"]);
    auto fresh = handle_control_request(*state, device_key, "/v1/credentials", json{{"grant", token}}, fixed_now + 240);
    EXPECT_NE((*fresh)["node"]["id"], (*first)["node"]["id"]);
    EXPECT_EQ((*fresh)["node"]["created_at"], fixed_now + 240);

    // Without a node the reply is the access route's alone.
    auto bare = make_state();
    std::string bare_token = grant_token(*bare);
    auto plain = handle_control_request(*bare, device_key, "/v1/credentials", json{{"grant", bare_token}}, fixed_now);
    EXPECT_FALSE(plain->contains("node"));
}

// The double's address lies outside the range the advert check accepts, so building the advert
// fails and a grant request answers 503 "connecting".
TEST(NodeFollowUps, AdvertThatCannotBeBuiltAnswersConnecting) {
    auto state = make_state();
    auto address = test::peer_socket(1);
    address.ip.bytes[0] = 0x20;  // not a private peer address: the advert fails its check
    test::NodeDouble node(0x51, true, address);
    put_node(*state, node.handle);
    auto grant = handle_control_request(*state, device_key, "/v1/grants",
                                        json{{"pairing", pairing_id}, {"scope", scope}}, fixed_now);
    EXPECT_EQ(grant.error(), (ApiError{503, "Your node is connecting."}));
}

// handle turns an ApiError into a reply with its status and a JSON body holding the sentence. A
// numeric claim code gives 400.
TEST(ControlHandlers, ServiceStateWritesErrorsAsBodies) {
    auto state = make_state();
    link::ControlRequest request{"id", stranger_key, "/v1/pairings/claim", json{{"code", 5}}, fixed_now + 30};
    auto reply = state->handle(request, fixed_now);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(write_json(reply.body), R"({"error":"Invalid request."})");
}

// The supervised handler refuses /v1/pairings with 404 even from the owner. It serves grants and
// credentials, adding the advert with the standard profile content, and the grant reply carries
// the same advert. /v1/grants/vouch is routed, but a body with v 2 is refused with 400.
TEST(ControlHandlers, SupervisedServesFourPathsAndAddsTheStandardAdvert) {
    auto state = make_state();
    SupervisedHandler handler(state, test::identity_from_seed(0x41));
    link::ControlRequest pairing{"id", owner_key, "/v1/pairings", json::object(), fixed_now + 30};
    auto refused = handler.handle(pairing, fixed_now);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(write_json(refused.body), R"({"error":"Not found."})");

    link::ControlRequest grant{"id", device_key, "/v1/grants", json{{"pairing", pairing_id}, {"scope", scope}},
                               fixed_now + 30};
    auto granted = handler.handle(grant, fixed_now);
    ASSERT_EQ(granted.status, 200) << write_json(granted.body);
    std::string token = granted.body["token"];
    link::ControlRequest credentials{"id", device_key, "/v1/credentials", json{{"grant", token}}, fixed_now + 30};
    auto first = handler.handle(credentials, fixed_now);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["node"]["content"], R"({"profile":"vemo-standard-v1","v":1})");
    EXPECT_EQ(first.body["node"], granted.body["node"]);
    EXPECT_EQ(handler.handle(credentials, fixed_now + 239).body["node"], first.body["node"]);
    EXPECT_NE(handler.handle(credentials, fixed_now + 240).body["node"]["id"], first.body["node"]["id"]);
    // A clock that went back builds a new advert.
    EXPECT_EQ(handler.handle(credentials, fixed_now + 100).body["node"]["created_at"], fixed_now + 100);

    link::ControlRequest vouch{"id", device_key, "/v1/grants/vouch", json{{"v", 2}}, fixed_now + 30};
    EXPECT_EQ(handler.handle(vouch, fixed_now).status, 400);
}

// Who the control channel spares as the owner's own: the owner keys and the paired devices,
// a pairing made a moment ago included; nobody while the store's lock is poisoned.
TEST(ControlHandlers, KnownSendersAreTheOwnersAndThePairedDevices) {
    auto state = make_state();
    SupervisedHandler supervised(state, test::identity_from_seed(0x41));
    const std::string newcomer(64, 'f');
    // The ServiceState and the SupervisedHandler are checked through the same ControlHandler base
    // and must agree.
    for (link::ControlHandler* handler : std::initializer_list<link::ControlHandler*>{state.get(), &supervised}) {
        EXPECT_EQ(handler->is_known_sender(owner_key), true);
        EXPECT_EQ(handler->is_known_sender(device_key), true);
        EXPECT_EQ(handler->is_known_sender(stranger_key), false);
        EXPECT_EQ(handler->is_known_sender(newcomer), false);
    }
    {
        auto store = state->store.lock();
        ASSERT_TRUE(store);
        (*store)->insert_pairing(std::string(43, 'Q'), Pairing{std::string(43, 'Q'), newcomer, fixed_now});
    }
    // A pairing inserted directly into the store counts on the next call to either handler.
    EXPECT_EQ(state->is_known_sender(newcomer), true);
    EXPECT_EQ(supervised.is_known_sender(newcomer), true);

    // Once the store's lock is poisoned, even the owner and a paired device are unknown.
    poison(state->store);
    EXPECT_EQ(state->is_known_sender(owner_key), false);
    EXPECT_EQ(supervised.is_known_sender(device_key), false);
}

// control_ready is false for a null handle, for a double built without a control subscription, and
// for one whose live value is still unset. It becomes true once live holds 2.
TEST(ControlReady, OnlyWithALiveControlSubscription) {
    EXPECT_FALSE(control_ready(nullptr));
    test::NodeDouble without(0x51, false);
    EXPECT_FALSE(control_ready(without.handle));
    test::NodeDouble node;
    EXPECT_FALSE(control_ready(node.handle));
    node.live->store(2);
    EXPECT_TRUE(control_ready(node.handle));
}

// On a healthy state, node() gives a readable result holding a null pointer until put_node fills
// the slot.
TEST(ServiceStateNode, SlotIsEmptyUntilANodeIsPut) {
    auto state = make_state();
    auto empty = state->node();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, nullptr);
    test::NodeDouble node;
    put_node(*state, node.handle);
    EXPECT_EQ(*state->node(), node.handle);
}

}  // namespace
}  // namespace vemo
