// The relay connection's decisions, item by item, without sockets or real time.
#include <gtest/gtest.h>

#include <numeric>

#include "common/json.hpp"
#include "link/identity.hpp"
#include "service/control/relay_session.hpp"
#include "support/fixed_time.hpp"

namespace vemo::control {
namespace {

using namespace std::chrono_literals;
using End = SessionStep::End;

const link::NodeIdentity& node() {
    static const link::NodeIdentity id = *link::derive_identity(as_bytes(std::string(32, 'n')));
    return id;
}

const std::string relay_url = "wss://relay.example.com/";
constexpr std::uint64_t t0 = vemo::test::fixed_now;
const MonoTime m0 = MonoTime{} + 1000s;

class Session : public ::testing::Test {
protected:
    Session() : session(make()) {}

    RelaySession make() {
        return RelaySession(
            relay_url, subscription_request(node().public_key_hex(), t0),
            [this](link::Tags tags, std::uint64_t created_at) -> link::LinkResult<link::Event> {
                ++signatures;
                if (fail_signing) return link::LinkError::Crypto;
                return link::sign_event(node(), link::kind_relay_auth, std::move(tags), "", created_at);
            },
            SessionLimits{}, t0, m0);
    }

    SessionStep text(const std::string& t, std::uint64_t now = t0, MonoTime mono = m0) {
        return session.on_item(RelayItemKind::Text, t, now, mono);
    }
    SessionStep go_live() { return text(R"(["EOSE","vemo-control-v1"])"); }
    // Answers one AUTH challenge; returns the id of the authentication event sent.
    std::string challenge(const std::string& c, std::uint64_t now = t0, MonoTime mono = m0) {
        auto step = text(write_json(json::array({"AUTH", c})), now, mono);
        EXPECT_EQ(step.end, End::No);
        EXPECT_EQ(step.sends.size(), 1u);
        return session.pending_auth().value_or("");
    }

    int signatures = 0;
    bool fail_signing = false;
    RelaySession session;
};

TEST(SubscriptionRequest, ExactText) {
    const std::string key = node().public_key_hex();
    EXPECT_EQ(subscription_request(key, 1000),
              R"(["REQ","vemo-control-v1",{"#p":[")" + key + R"("],"kinds":[24181],"limit":64,"since":940}])");
    // Before 60 s of clock (or no clock at all), the window starts at 0.
    EXPECT_NE(subscription_request(key, 59).find(R"("since":0})"), std::string::npos);
    EXPECT_NE(subscription_request(key, 0).find(R"("since":0})"), std::string::npos);
}

TEST_F(Session, EoseMakesLiveOnceAndOnlyForOurSubscription) {
    EXPECT_FALSE(session.live());
    EXPECT_EQ(text(R"(["EOSE","other"])").live_change, 0);
    EXPECT_EQ(text(R"(["EOSE"])").live_change, 0);
    auto step = go_live();
    EXPECT_EQ(step.live_change, +1);
    EXPECT_TRUE(session.live());
    EXPECT_EQ(go_live().live_change, 0) << "a second EOSE changes nothing";
    EXPECT_FALSE(session.eose_deadline()) << "the deadline takes no part while live";
}

TEST_F(Session, EoseDeadline) {
    ASSERT_TRUE(session.eose_deadline());
    EXPECT_EQ(*session.eose_deadline(), m0 + 10s);
    EXPECT_EQ(session.on_deadline(m0 + 9999ms).end, End::No);
    EXPECT_EQ(session.on_deadline(m0 + 10s).end, End::Error);

    // EOSE at 9 s: live, and it stays live without another EOSE.
    EXPECT_EQ(text(R"(["EOSE","vemo-control-v1"])", t0 + 9, m0 + 9s).live_change, +1);
    EXPECT_EQ(session.on_deadline(m0 + 1h).end, End::No);
}

TEST_F(Session, ClosedTable) {
    struct Case {
        const char* message;
        End end;
    };
    const Case cases[] = {
        {R"(["CLOSED","other","error: nope"])", End::No},
        {R"(["CLOSED","vemo-control-v1","auth-required: sign in"])", End::No},
        {R"(["CLOSED","vemo-control-v1","auth-required:"])", End::No},
        {R"(["CLOSED","vemo-control-v1","error: shutting down"])", End::Error},
        {R"(["CLOSED","vemo-control-v1",""])", End::Error},
        {R"(["CLOSED","vemo-control-v1"])", End::Error},
        {R"(["CLOSED","vemo-control-v1",7])", End::Error},
        {R"(["CLOSED","vemo-control-v1","Auth-required: x"])", End::Error},
    };
    for (const auto& c : cases) {
        session = make();
        EXPECT_EQ(text(c.message).end, c.end) << c.message;
    }
}

TEST_F(Session, ClosedAuthRequiredWhileLiveBringsBackThePassedDeadline) {
    go_live();
    auto step = text(R"(["CLOSED","vemo-control-v1","auth-required: x"])", t0 + 15, m0 + 15s);
    EXPECT_EQ(step.live_change, -1);
    EXPECT_FALSE(session.live());
    // More than 10 s after the REQ, with no challenge since: the old deadline has passed.
    EXPECT_EQ(session.on_deadline(m0 + 15s).end, End::Error);

    // A challenge handled first re-arms it.
    session = make();
    go_live();
    text(R"(["CLOSED","vemo-control-v1","auth-required: x"])", t0 + 15, m0 + 15s);
    challenge("c1", t0 + 15, m0 + 15s);
    EXPECT_EQ(session.on_deadline(m0 + 16s).end, End::No);
    EXPECT_EQ(session.on_deadline(m0 + 25s).end, End::Error);
}

TEST_F(Session, AuthChallengeIsAnsweredWithASignedEvent) {
    go_live();
    auto step = text(R"(["AUTH","challenge-1"])", t0 + 5, m0 + 5s);
    EXPECT_EQ(step.end, End::No);
    EXPECT_EQ(step.live_change, -1) << "a challenge takes the connection out of the live count";
    EXPECT_FALSE(session.live());
    ASSERT_EQ(step.sends.size(), 1u);
    auto sent = parse_json(step.sends[0]);
    ASSERT_TRUE(sent && sent->is_array() && sent->size() == 2);
    EXPECT_EQ((*sent)[0], "AUTH");
    auto event = link::event_from_json((*sent)[1]);
    ASSERT_TRUE(event);
    EXPECT_TRUE(link::verify_event(*event));
    EXPECT_EQ(event->kind, 22242);
    EXPECT_EQ(event->pubkey, node().public_key_hex());
    EXPECT_EQ(event->created_at, t0 + 5);
    EXPECT_EQ(event->content, "");
    EXPECT_EQ(event->tags, (link::Tags{{"relay", relay_url}, {"challenge", "challenge-1"}}));
    EXPECT_EQ(session.pending_auth(), event->id);
    EXPECT_EQ(session.eose_deadline(), m0 + 15s) << "re-armed 10 s after the challenge";

    // While authentication is pending, EOSE does not make the connection live.
    EXPECT_EQ(go_live().live_change, 0);
}

TEST_F(Session, OkTable) {
    struct Case {
        const char* name;
        bool use_pending_id;
        const char* rest;  // elements after the id
        End end;
        bool resends_req;
    };
    const Case cases[] = {
        {"accepted", true, R"(true,"")", End::No, true},
        {"refused", true, R"(false,"auth-required: no")", End::Error, false},
        {"accepted as text", true, R"("true","")", End::Error, false},
        {"missing accepted", true, "", End::Error, false},
        {"another event id", false, R"(true,"")", End::No, false},
    };
    for (const auto& c : cases) {
        session = make();
        const std::string id = challenge("c");
        const std::string shown = c.use_pending_id ? id : std::string(64, 'a');
        std::string message = R"(["OK",")" + shown + "\"" + (std::string(c.rest).empty() ? "" : ",") + c.rest + "]";
        auto step = text(message);
        EXPECT_EQ(step.end, c.end) << c.name;
        if (c.resends_req) {
            ASSERT_EQ(step.sends.size(), 1u) << c.name;
            EXPECT_EQ(step.sends[0], session.req_text()) << "the same REQ, same since";
            EXPECT_FALSE(session.pending_auth()) << c.name;
            EXPECT_EQ(go_live().live_change, +1) << "then EOSE makes it live";
        } else {
            EXPECT_TRUE(step.sends.empty()) << c.name;
        }
    }
    // An OK with no authentication pending changes nothing.
    session = make();
    auto step = text(R"(["OK",")" + std::string(64, 'a') + R"(",false,""])");
    EXPECT_EQ(step.end, End::No);
    EXPECT_TRUE(step.sends.empty());
}

TEST_F(Session, AuthLimits) {
    for (int i = 1; i <= 4; ++i) challenge("c" + std::to_string(i));
    EXPECT_EQ(text(R"(["AUTH","c5"])").end, End::Error) << "a fifth challenge ends the connection";

    struct Case {
        std::string message;
        End end;
    };
    const Case cases[] = {
        {write_json(json::array({"AUTH", std::string(256, 'x')})), End::No},
        {write_json(json::array({"AUTH", std::string(257, 'x')})), End::Error},
        {R"(["AUTH",5])", End::Error},
        {R"(["AUTH"])", End::Error},
    };
    for (const auto& c : cases) {
        session = make();
        EXPECT_EQ(text(c.message).end, c.end) << c.message.substr(0, 20);
    }

    session = make();
    fail_signing = true;
    EXPECT_EQ(text(R"(["AUTH","c"])").end, End::Error) << "a signing failure ends the connection";
}

TEST_F(Session, EventsForOurSubscriptionAreQueued) {
    auto app = *link::derive_identity(as_bytes(std::string(32, 'a')));
    auto request = *link::sign_event(app, link::kind_control_request, {{"p", node().public_key_hex()}}, "x", t0);
    const json event = link::event_to_json(request);

    auto step = text(write_json(json::array({"EVENT", "vemo-control-v1", event})));
    ASSERT_TRUE(step.request);
    EXPECT_EQ(*step.request, request);
    // Not checked here: the control task checks signatures; a readable event is enough.
    EXPECT_FALSE(text(write_json(json::array({"EVENT", "other", event}))).request);
    EXPECT_FALSE(text(write_json(json::array({"EVENT", "vemo-control-v1", {{"id", "x"}}}))).request);
    EXPECT_FALSE(text(write_json(json::array({"EVENT", "vemo-control-v1"}))).request);
    EXPECT_EQ(text(write_json(json::array({"EVENT", "vemo-control-v1", 5}))).end, End::No);
}

TEST_F(Session, IgnoredTexts) {
    const std::string ignored[] = {
        "not json",
        "{}",
        "[]",
        "[1,2]",
        R"(["NOTICE","hello"])",
        R"(["eose","vemo-control-v1"])",
        R"({"EOSE":"vemo-control-v1"})",
        R"(["EOSE","vemo-control-v1"] x)",
        std::string(25088, ' '),
        // Above the size limit: dropped, whoever sent it (a relay may be forwarding one big
        // event that a stranger published).
        std::string(25089, ' '),
        R"(["NOTICE",")" + std::string(25089, 'x') + R"("])",
        R"(["EOSE","vemo-control-v1"])" + std::string(25089 - 26, ' '),
    };
    for (const auto& t : ignored) {
        session = make();
        auto step = text(t);
        EXPECT_EQ(step.end, End::No) << t.substr(0, 30);
        EXPECT_EQ(step.live_change, 0) << t.substr(0, 30);
        EXPECT_TRUE(step.sends.empty());
    }
}

TEST(EventMessage, ToldApartFromTheFirstBytes) {
    struct Case {
        std::string text;
        bool event;
    };
    const Case cases[] = {
        {R"(["EVENT","vemo-control-v1",{}])", true},
        {R"(["EVENT","another",5])", true},
        {" [\t\"EVENT\" \r\n, \"vemo-control-v1\"]", true},
        {R"(["EVENT",)", true},  // cut short: still the relay forwarding an event
        {R"(["EVENT"])", false},
        {R"(["EVENTS","x"])", false},
        {R"(["event","x"])", false},
        {R"(["\u0045VENT","x"])", false},  // unusual spelling: handled as the relay's own
        {R"(["EOSE","vemo-control-v1"])", false},
        {R"(["OK","EVENT",true,""])", false},
        {R"({"EVENT":1})", false},
        {R"("EVENT",)", false},
        {"", false},
        {"[", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_event_message(c.text), c.event) << c.text;
}

TEST_F(Session, ItemsPerWallClockSecond) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(session.on_item(RelayItemKind::Pong, {}, t0, m0).end, End::No) << i;
    EXPECT_EQ(session.on_item(RelayItemKind::Binary, {}, t0, m0).end, End::Error) << "the 257th in one second";

    session = make();
    for (int i = 0; i < 256; ++i) session.on_item(RelayItemKind::Ping, {}, t0, m0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(session.on_item(RelayItemKind::Ping, {}, t0 + 1, m0).end, End::No) << "a new second starts again";
}

// What a relay forwards: a request event addressed to the node, as anyone may publish.
std::string forwarded(int n, const std::string& sub = "vemo-control-v1") {
    static const link::Event base = [] {
        auto stranger = *link::derive_identity(as_bytes(std::string(32, 's')));
        return *link::sign_event(stranger, link::kind_control_request, {{"p", node().public_key_hex()}}, "x", t0);
    }();
    link::Event e = base;
    e.content = "flood " + std::to_string(n);  // distinct; its signature is for the control task
    return write_json(json::array({"EVENT", sub, link::event_to_json(e)}));
}

// A flood of forwarded events beyond the per-second limit is dropped unread; the connection,
// and the app's requests on it later in the same second, stay.
TEST_F(Session, ForwardedFloodIsDroppedAndTheConnectionStays) {
    go_live();
    int queued = 0;
    for (int i = 0; i < 300; ++i) {
        auto step = text(forwarded(i));
        ASSERT_EQ(step.end, End::No) << i;
        queued += step.request.has_value();
    }
    EXPECT_EQ(queued, relay_event_burst) << "a burst takes only the burst allowance";
    EXPECT_TRUE(session.live());

    // Half a second later, in the same wall-clock second: the app's request goes on.
    auto app = text(forwarded(1000), t0, m0 + 500ms);
    ASSERT_TRUE(app.request);
    EXPECT_EQ(app.request->content, "flood 1000");

    // The relay's own messages are never dropped, however many events came first.
    auto closed = text(R"(["CLOSED","vemo-control-v1","auth-required: x"])", t0, m0 + 500ms);
    EXPECT_EQ(closed.live_change, -1);
    EXPECT_EQ(text(R"(["EOSE","vemo-control-v1"])", t0, m0 + 500ms).live_change, +1);
}

TEST_F(Session, ForwardedEventsPerSecondTable) {
    struct Case {
        const char* name;
        int count;                          // forwarded events...
        std::chrono::microseconds spacing;  // ...this far apart
        int queued;                         // how many go on to the control task
    };
    const Case cases[] = {
        {"a burst of 64", 64, 0us, 64},
        {"a burst of 65", 65, 0us, 64},
        {"256 spread over the second", 256, 3900us, 256},
        // At 300 a second the pace lets through all but what exceeds 256 a second.
        {"300 spread over the second", 300, 3333us, 256},
        // At twice the pace, more than 256 pass the pace within the second (its burst allowance
        // and then every other one); 256 a wall-clock second is the bound.
        {"400 at twice the pace", 400, 1953us, 256},
    };
    for (const auto& c : cases) {
        session = make();
        int queued = 0;
        for (int i = 0; i < c.count; ++i) {
            auto step = text(forwarded(i), t0, m0 + i * c.spacing);
            ASSERT_EQ(step.end, End::No) << c.name << " " << i;
            queued += step.request.has_value();
        }
        EXPECT_EQ(queued, c.queued) << c.name;
    }

    // The next wall-clock second starts a new count (the pace still applies).
    session = make();
    for (int i = 0; i < 300; ++i) text(forwarded(i), t0, m0 + i * 3333us);
    EXPECT_TRUE(text(forwarded(300), t0 + 1, m0 + 1005ms).request);
}

// The relay's own messages count with the events: a second already full of forwarded events
// still handles them, and more than 256 of them end the connection as before.
TEST_F(Session, OwnMessagesAreNeverDroppedButTheirFloodEnds) {
    for (int i = 0; i < 256; ++i) text(forwarded(i), t0, m0 + i * 3900us);
    EXPECT_FALSE(text(forwarded(999), t0, m0 + 999ms).request) << "the second is full";
    for (int i = 0; i < 256; ++i) ASSERT_EQ(text(R"(["NOTICE","busy"])", t0, m0 + 999ms).end, End::No) << i;
    EXPECT_EQ(text(R"(["NOTICE","busy"])", t0, m0 + 999ms).end, End::Error) << "the relay's own 257th";
}

// A reply the node published, as the control task hands it to the connection.
link::Event published_reply(int n) {
    link::Event reply;
    reply.id = link::hex_lower(as_bytes("reply " + std::to_string(n) + std::string(32, '.'))).substr(0, 64);
    reply.pubkey = node().public_key_hex();
    reply.kind = link::kind_control_reply;
    return reply;
}

std::string ok_for(const std::string& id, bool accepted = true) {
    return write_json(json::array({"OK", id, accepted, accepted ? "" : "rate-limited: slow down"}));
}

// A relay that held its OKs for the node's replies and then sends them all at once keeps the
// connection, and in that same second the app's requests it forwards still go on; the bound on
// what the node did not ask for stays.
TEST_F(Session, LateAnswersToWhatTheConnectionSentNeverEndIt) {
    go_live();
    for (int i = 0; i < 600; ++i) ASSERT_EQ(session.on_reply(published_reply(i)).sends.size(), 1u);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(text(ok_for(published_reply(i).id, i % 2 == 0), t0 + 3, m0 + 3s).end, End::No) << i;
    EXPECT_TRUE(session.live());
    EXPECT_TRUE(text(forwarded(1), t0 + 3, m0 + 3s).request) << "the app's request goes on";

    for (int i = 0; i < 256; ++i) ASSERT_EQ(text(R"(["NOTICE","busy"])", t0 + 3, m0 + 3s).end, End::No) << i;
    EXPECT_EQ(text(R"(["NOTICE","busy"])", t0 + 3, m0 + 3s).end, End::Error) << "the relay's own 257th";
}

// Only what the connection is still owed goes uncounted: an answer taken once counts the next
// time, and so does one for something never sent, so no relay gets past the bound by dressing
// its flood as answers. Each case sends its messages in one second, then notices until the
// connection ends: the notices taken tell how many of its messages were counted.
TEST_F(Session, AnswersGoUncountedOnlyForWhatIsOwed) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> messages;  // may publish replies first
        int counted;
    };
    auto repeat = [](std::string m, int n) { return std::vector<std::string>(n, m); };
    auto oks = [](std::vector<int> replies) {
        std::vector<std::string> out;
        for (int i : replies) out.push_back(ok_for(published_reply(i).id));
        return out;
    };
    const std::string eose = R"(["EOSE","vemo-control-v1"])";
    const std::string closed = R"(["CLOSED","vemo-control-v1","auth-required: x"])";
    const std::vector<Case> cases = {
        {"nothing", [] { return std::vector<std::string>{}; }, 0},
        {"OKs for 300 replies",
         [&] {
             for (int i = 0; i < 300; ++i) session.on_reply(published_reply(i));
             std::vector<int> all(300);
             std::iota(all.begin(), all.end(), 0);
             return oks(all);
         },
         0},
        {"OKs for replies never sent", [&] { return oks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}); }, 10},
        {"two OKs for one reply",
         [&] {
             session.on_reply(published_reply(0));
             return oks({0, 0});
         },
         1},
        {"two OKs for a reply sent twice",
         [&] {
             session.on_reply(published_reply(0));
             session.on_reply(published_reply(0));
             return oks({0, 0});
         },
         0},
        {"OKs past what is remembered",
         [&] {
             for (int i = 0; i <= static_cast<int>(max_unanswered_publishes); ++i)
                 session.on_reply(published_reply(i));
             return oks({0, 1});
         },
         1},
        {"an EOSE for the REQ, then two more", [&] { return repeat(eose, 3); }, 2},
        {"a CLOSED for the REQ, then another", [&] { return repeat(closed, 2); }, 1},
        {"an EOSE for another subscription", [] { return std::vector<std::string>{R"(["EOSE","other"])"}; }, 1},
        {"four challenges, the authentication's OK, the REQ's EOSE",
         [&] {
             for (int i = 0; i < 4; ++i) text(write_json(json::array({"AUTH", "c" + std::to_string(i)})), t0 + 1);
             return std::vector<std::string>{ok_for(*session.pending_auth()), eose, eose};
         },
         0},
    };
    for (const auto& c : cases) {
        session = make();
        std::vector<std::string> messages = c.messages();
        for (const auto& m : messages) ASSERT_EQ(text(m, t0 + 1).end, End::No) << c.name;
        int notices = 0;
        while (notices < 1000 && text(R"(["NOTICE","x"])", t0 + 1).end == End::No) ++notices;
        EXPECT_EQ(notices, relay_items_per_second - c.counted) << c.name;
    }
}

TEST_F(Session, StreamEnds) {
    EXPECT_EQ(session.on_item(RelayItemKind::End, {}, t0, m0).end, End::Error);
    session = make();
    EXPECT_EQ(session.on_item(RelayItemKind::Close, {}, t0, m0).end, End::Clean);
    session = make();
    go_live();
    EXPECT_EQ(session.on_end().live_change, -1) << "the end gives the live count back";
    EXPECT_EQ(session.on_end().live_change, 0);
}

TEST_F(Session, KeepAliveTick) {
    auto step = session.on_tick(t0 + 60);
    EXPECT_EQ(step.end, End::No);
    EXPECT_TRUE(step.ping);
    EXPECT_EQ(session.on_tick(t0 + 61).end, End::Error) << "61 s of silence";
    EXPECT_TRUE(session.on_tick(t0 - 100).ping) << "a clock that went back is no silence";

    // Every item counts as activity, pongs included.
    session.on_item(RelayItemKind::Pong, {}, t0 + 50, m0);
    EXPECT_TRUE(session.on_tick(t0 + 110).ping);
    EXPECT_EQ(session.on_tick(t0 + 111).end, End::Error);
}

TEST_F(Session, ReplyIsSentAsAnEventMessage) {
    auto reply = *link::sign_event(node(), link::kind_control_reply, {{"p", std::string(64, 'b')}}, "c", t0);
    auto step = session.on_reply(reply);
    ASSERT_EQ(step.sends.size(), 1u);
    EXPECT_EQ(step.sends[0], "[\"EVENT\"," + write_json(link::event_to_json(reply)) + "]");
    EXPECT_TRUE(step.sends[0].starts_with(R"(["EVENT",{"content":"c","created_at":)"));
}

TEST(Backoff, DoublesToTheLimitAndResets) {
    Backoff b(1s, 30s);
    std::vector<std::chrono::milliseconds> seen;
    for (int i = 0; i < 8; ++i) seen.push_back(b.next());
    EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    b.reset();
    EXPECT_EQ(b.next(), 1s);
    EXPECT_EQ(b.next(), 2s);
}

}  // namespace
}  // namespace vemo::control
