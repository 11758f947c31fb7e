// The control task's steps, in their order, with a test handler and a chosen clock.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "app_side.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "link/identity.hpp"
#include "paired_state.hpp"
#include "service/control/channels.hpp"
#include "service/control/control_task.hpp"
#include "support/fixed_time.hpp"

namespace vemo::control {
namespace {

constexpr std::uint64_t t0 = vemo::test::fixed_now;

struct RecordingHandler : link::ControlHandler {
    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t now) override {
        calls.push_back(request);
        times.push_back(now);
        return reply;
    }
    std::vector<link::ControlRequest> calls;
    std::vector<std::uint64_t> times;
    link::ControlReply reply{200, json{{"ok", true}}};
};

class ControlTask : public ::testing::Test {
protected:
    ControlTask()
        : node(std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))))),
          app(*link::derive_identity(as_bytes(std::string(32, 'a')))),
          handler(std::make_shared<RecordingHandler>()),
          processor(node, handler, [this](std::span<std::uint8_t> out) {
              if (!entropy) return false;
              return os_random(out);
          }) {}

    link::Event request(std::uint64_t now, const json& body = json::object(),
                        const std::string& path = "/v1/credentials") {
        return test::control_request(app, node->public_key_hex(), now, path, body);
    }
    link::Event request_from(const link::NodeIdentity& sender, std::uint64_t now, const json& body = json::object()) {
        return test::control_request(sender, node->public_key_hex(), now, "/v1/credentials", body);
    }

    // Senders (the app's devices) that the handler has each answered once, at `now`.
    std::vector<link::NodeIdentity> known_senders(int n, std::uint64_t now) {
        std::vector<link::NodeIdentity> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(*link::derive_identity(as_bytes("device " + std::to_string(i) + std::string(32, '.'))));
            EXPECT_TRUE(processor.process(request_from(out.back(), now, json{{"hello", i}}), now));
        }
        return out;
    }

    // The control task on a runtime this thread drives, with `on_pool` as its handler on a pool
    // of one thread: the requests are queued, the queue closes once they are taken, and the
    // task runs until it ends. Whether it ended, and how many replies it published.
    struct PoolRun {
        bool ended = false;
        std::size_t replies = 0;
    };
    PoolRun run_with_handler_pool(std::shared_ptr<link::ControlHandler> on_pool,
                                  const std::vector<link::Event>& requests) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::thread_pool pool(1);
        auto strand = asio::make_strand(io);
        auto bell = std::make_shared<Bell>(strand);
        auto queue = std::make_shared<RequestQueue>(64);
        queue->set_waker(bell);
        auto sender = std::make_optional<RequestSender>(queue);
        auto replies = std::make_shared<ReplyBroadcast>(32);
        auto subscription = replies->subscribe(bell);
        auto processor = std::make_shared<ControlProcessor>(node, std::move(on_pool));
        PoolRun run;
        asio::co_spawn(strand,
                       run_control_task(processor, queue, replies, bell, asio::any_io_executor(pool.get_executor())),
                       [&run](std::exception_ptr) { run.ended = true; });
        for (const auto& r : requests) sender->try_send(r);
        sender.reset();
        io.run_for(std::chrono::seconds(5));
        link::Event reply;
        while (subscription->try_receive(reply) == ReplyBroadcast::Subscription::Status::Item) ++run.replies;
        pool.join();
        return run;
    }

    std::shared_ptr<link::NodeIdentity> node;
    link::NodeIdentity app;
    std::shared_ptr<RecordingHandler> handler;
    bool entropy = true;
    ControlProcessor processor;
};

TEST_F(ControlTask, AnswersWithASealedReply) {
    handler->reply = {201, json{{"turn", {"a", "b"}}}};
    auto req = request(t0, json{{"grant", "x"}});
    auto reply = processor.process(req, t0 + 2);
    ASSERT_TRUE(reply);

    ASSERT_EQ(handler->calls.size(), 1u);
    const auto& call = handler->calls[0];
    EXPECT_EQ(call.id, req.id);
    EXPECT_EQ(call.sender, app.public_key_hex());
    EXPECT_EQ(call.path, "/v1/credentials");
    EXPECT_EQ(call.body, (json{{"grant", "x"}}));
    EXPECT_EQ(call.expiration, t0 + 30);
    EXPECT_EQ(handler->times[0], t0 + 2);

    EXPECT_TRUE(link::verify_event(*reply));
    EXPECT_EQ(reply->kind, 24182);
    EXPECT_EQ(reply->pubkey, node->public_key_hex());
    EXPECT_EQ(reply->created_at, t0 + 2);
    EXPECT_EQ(reply->tags,
              (link::Tags{{"p", app.public_key_hex()}, {"e", req.id}, {"expiration", std::to_string(t0 + 32)}}));
    auto content = test::open_reply(app, *reply);
    ASSERT_TRUE(content);
    EXPECT_EQ(write_json(*content), R"({"body":{"turn":["a","b"]},"status":201,"v":1})");
}

TEST_F(ControlTask, RepeatedRequestGetsTheCachedReplyOnlyAfterSuccess) {
    auto req = request(t0);
    auto first = processor.process(req, t0);
    auto second = processor.process(req, t0 + 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second) << "the identical event again";
    EXPECT_EQ(handler->calls.size(), 1u);

    // The replay comes before every other check: the same id with a broken event still gets it.
    link::Event forged = req;
    forged.sig = std::string(128, '0');
    forged.tags.clear();
    auto third = processor.process(forged, t0 + 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, *first);

    // Gone once the request has expired.
    EXPECT_FALSE(processor.process(req, t0 + 30));
    EXPECT_EQ(processor.cache().size(), 0u);

    // A 4xx reply is not kept: a copy gets no reply, and the handler is not asked again.
    handler->reply = {403, json{{"error", "No."}}};
    auto refused = request(t0 + 40);
    EXPECT_TRUE(processor.process(refused, t0 + 40));
    EXPECT_FALSE(processor.process(refused, t0 + 41));
    EXPECT_EQ(handler->calls.size(), 2u);
}

// Anyone can publish one of the app's requests again, as often as it likes: a copy of a request
// already handled, whatever it was answered, is never handled again and never counts against
// the app's share. The app's new requests in the same second are all answered.
TEST_F(ControlTask, CopiesOfAHandledRequestNeverRunAgainNorCount) {
    const std::uint16_t statuses[] = {400, 403, 404, 429, 500, 503, 200};
    std::uint64_t now = t0;
    for (const std::uint16_t status : statuses) {
        now += 100;  // a fresh second, the earlier requests long expired
        handler->reply = {status, json{{"error", "No."}}};
        auto earlier = request(now, json{{"status", status}});
        ASSERT_TRUE(processor.process(earlier, now)) << status;
        const std::size_t calls = handler->calls.size();

        handler->reply = {200, json{{"ok", true}}};
        int fresh_answered = 0, copies_answered = 0;
        for (int i = 0; i < 100; ++i) {
            copies_answered += processor.process(earlier, now + 1).has_value();
            if (i % 6 == 0) {  // 17 of the app's new requests among the copies: its share is 16
                fresh_answered +=
                    processor.process(request(now + 1, json{{"status", status}, {"n", i}}), now + 1).has_value();
            }
        }
        EXPECT_EQ(handler->calls.size() - calls, static_cast<std::size_t>(fresh_answered))
            << status << ": the copies never reached the handler";
        EXPECT_EQ(fresh_answered, requests_per_sender_per_second) << status;
        // Only a 2xx reply is sent again, within the replays' own budget.
        EXPECT_EQ(copies_answered, status == 200 ? replays_per_second : 0) << status;
        // Still within its lifetime in a later second: still never handled again.
        EXPECT_EQ(processor.process(earlier, now + 20).has_value(), status == 200) << status;
        EXPECT_EQ(handler->calls.size() - calls, static_cast<std::size_t>(fresh_answered)) << status;
    }
}

// A request dropped before the handler saw it was not handled: the same event, sent again by
// the app, is handled then.
TEST_F(ControlTask, ARequestDroppedBeforeItWasHandledIsHandledWhenSentAgain) {
    // Past the node's bound of the second: four devices the node knows use up its 64.
    auto devices = known_senders(4, t0);
    for (int i = 0; i < 64; ++i) processor.process(request_from(devices[i % 4], t0 + 1, json{{"n", i}}), t0 + 1);
    auto late = request(t0 + 1, json{{"late", 1}});
    EXPECT_FALSE(processor.process(late, t0 + 1));
    EXPECT_TRUE(processor.process(late, t0 + 2)) << "the next second";

    // Past the app's own share of the second.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(processor.process(request(t0 + 3, json{{"n", i}}), t0 + 3));
    auto seventeenth = request(t0 + 3, json{{"n", 16}});
    EXPECT_FALSE(processor.process(seventeenth, t0 + 3));
    EXPECT_TRUE(processor.process(seventeenth, t0 + 4));
    EXPECT_EQ(handler->calls.size(), 4u + 64 + 1 + 16 + 1);
}

// However fast the node handles requests, its record of them has room for every one within
// its lifetime: a copy can never come back because older ones were forgotten to make room.
TEST(HandledRequests, HoldsEveryRequestOfTheNodesBoundForItsWholeLifetime) {
    HandledRequests handled;
    const std::uint64_t lifetime = link::max_addressed_lifetime;
    for (std::uint64_t second = 0; second < 3 * lifetime; ++second) {
        const std::uint64_t now = t0 + second;
        handled.purge(now);
        for (int i = 0; i < control_requests_per_second; ++i) {
            ASSERT_FALSE(handled.full()) << "second " << second;
            handled.add(std::to_string(now) + "/" + std::to_string(i), now + lifetime);
        }
    }
    EXPECT_EQ(handled.size(), HandledRequests::capacity);
    EXPECT_TRUE(handled.contains(std::to_string(t0 + 3 * lifetime - lifetime) + "/0"));
    EXPECT_FALSE(handled.contains(std::to_string(t0 + 3 * lifetime - lifetime - 1) + "/0")) << "expired";

    // Full: nothing more is taken, nothing is forgotten.
    handled.add("one more", t0 + 10 * lifetime);
    EXPECT_FALSE(handled.contains("one more"));
    EXPECT_EQ(handled.size(), HandledRequests::capacity);

    // The wall clock steps back 30 s: the requests of the last 30 s now expire further ahead than
    // any request may, so their copies fail the addressed-event check anyway; they are forgotten
    // and the node has room for its next second's requests.
    const std::uint64_t last = t0 + 3 * lifetime - 1;
    handled.purge(last - 30);
    EXPECT_EQ(handled.size(), HandledRequests::capacity - 30 * control_requests_per_second);
    EXPECT_TRUE(handled.contains(std::to_string(last - 30) + "/0"));
    EXPECT_FALSE(handled.contains(std::to_string(last - 29) + "/0"));
    EXPECT_FALSE(handled.full());
}

TEST_F(ControlTask, SixtyFifthRequestInOneSecondIsDropped) {
    // Four devices the node knows, sixteen requests each: the node-wide 64.
    auto devices = known_senders(4, t0);
    std::vector<link::Event> requests;
    for (int i = 0; i < 64; ++i) requests.push_back(request_from(devices[i % 4], t0, json{{"n", i}}));
    requests.push_back(request(t0, json{{"n", 64}}));
    requests.push_back(request(t0, json{{"n", 65}}));
    const std::size_t before = handler->calls.size();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(processor.process(requests[i], t0 + 1)) << i;
    EXPECT_FALSE(processor.process(requests[64], t0 + 1)) << "valid, but the 65th in this second";
    EXPECT_EQ(handler->calls.size(), before + 64);
    EXPECT_TRUE(processor.process(requests[65], t0 + 2)) << "the next second accepts again";
}

// Events anyone can make without the app's key, 70 of each at the start of a second, never
// count: the app's request that follows in the same second is answered.
TEST_F(ControlTask, JunkNeverCountsAgainstTheLimit) {
    const std::string key = node->public_key_hex();
    auto stranger = *link::derive_identity(as_bytes(std::string(32, 's')));
    auto other = *link::derive_identity(as_bytes(std::string(32, 'o')));
    auto junk = [&](int i) {  // signed by nobody: id and signature made up
        link::Event e = request(t0, json{{"junk", i}});
        e.id = std::string(63, '0') + static_cast<char>('a' + i % 6);
        e.sig = std::string(128, 'f');
        return e;
    };
    auto forged = [&](int i) {  // the app's key claimed, content changed after signing
        link::Event e = request(t0, json{{"forged", i}});
        e.content[10] = e.content[10] == 'A' ? 'B' : 'A';
        return e;
    };
    auto misaddressed = [&](int i) {
        return test::control_request(stranger, other.public_key_hex(), t0, "/v1/credentials", json{{"n", i}});
    };
    auto wrong_kind = [&](int) {
        link::Tags tags = {{"p", key}, {"expiration", std::to_string(t0 + 30)}};
        return link::sign_event(stranger, link::kind_control_reply, std::move(tags), std::string(132, 'A'), t0).value();
    };
    auto expired = [&](int i) {
        return test::control_request(stranger, key, t0 - 40, t0 - 10, write_json(json{{"n", i}}));
    };
    const std::vector<std::pair<const char*, std::function<link::Event(int)>>> kinds = {
        {"unsigned", junk},           {"forged", forged},   {"addressed elsewhere", misaddressed},
        {"another kind", wrong_kind}, {"expired", expired},
    };
    for (const auto& [name, make] : kinds) {
        std::vector<link::Event> flood;
        for (int i = 0; i < 70; ++i) flood.push_back(make(i));
        const std::uint64_t now = t0 + 1;
        for (const auto& e : flood) EXPECT_FALSE(processor.process(e, now)) << name;
        EXPECT_TRUE(processor.process(request(t0, json{{"after", name}}), now)) << name;
    }
    EXPECT_EQ(handler->calls.size(), kinds.size()) << "only the app's requests reached the handler";
}

// One stranger's own validly signed requests use up only its own share; a crowd of fresh keys
// uses up only the strangers' share. The app, known from an earlier answer, gets through.
TEST_F(ControlTask, StrangersCannotUseUpTheAppsShare) {
    ASSERT_TRUE(processor.process(request(t0, json{{"hello", 0}}), t0));  // the app, answered once
    ASSERT_TRUE(processor.limits().known(app.public_key_hex()));

    auto stranger = *link::derive_identity(as_bytes(std::string(32, 's')));
    std::size_t before = handler->calls.size();
    for (int i = 0; i < 70; ++i) processor.process(request_from(stranger, t0 + 1, json{{"n", i}}), t0 + 1);
    EXPECT_EQ(handler->calls.size() - before, requests_per_sender_per_second) << "one sender's share";
    EXPECT_TRUE(processor.process(request(t0 + 1, json{{"app", 1}}), t0 + 1));

    before = handler->calls.size();
    for (int i = 0; i < 70; ++i) {
        auto fresh = *link::derive_identity(as_bytes("fresh key " + std::to_string(i) + std::string(32, '.')));
        processor.process(request_from(fresh, t0 + 2, json{{"n", i}}), t0 + 2);
    }
    EXPECT_EQ(handler->calls.size() - before, stranger_requests_per_second) << "the strangers' share";
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(processor.process(request(t0 + 2, json{{"app", 2}, {"n", i}}), t0 + 2)) << i;
    EXPECT_FALSE(processor.process(request(t0 + 2, json{{"app", 2}, {"n", 16}}), t0 + 2)) << "the app's own share";
}

// A stranger's validly signed requests count against its share even when their content is not
// a readable request, so no key can make the node agree keys and decrypt without bound.
TEST_F(ControlTask, UnreadableSignedRequestsCountAgainstTheirSender) {
    auto stranger = *link::derive_identity(as_bytes(std::string(32, 's')));
    const std::string key = node->public_key_hex();
    for (int i = 0; i < 16; ++i) {
        link::Tags tags = {{"p", key}, {"expiration", std::to_string(t0 + 30)}};
        auto garbage =
            link::sign_event(stranger, link::kind_control_request, std::move(tags), std::string(132 + i, 'A'), t0)
                .value();
        EXPECT_FALSE(processor.process(garbage, t0));
    }
    EXPECT_FALSE(processor.process(request_from(stranger, t0), t0)) << "its share is used up";
    EXPECT_TRUE(processor.process(request_from(stranger, t0 + 1), t0 + 1)) << "until the next second";
    EXPECT_EQ(handler->calls.size(), 1u);
}

// Copies of a request already answered are replayed from the cache within a budget of their
// own: whoever sends them again cannot use up the requests' limit.
TEST_F(ControlTask, ReplaysHaveABudgetOfTheirOwn) {
    auto answered = request(t0);
    auto first = processor.process(answered, t0);
    ASSERT_TRUE(first);
    int replayed = 0;
    for (int i = 0; i < 100; ++i) replayed += processor.process(answered, t0 + 1).has_value();
    EXPECT_EQ(replayed, replays_per_second);
    EXPECT_TRUE(processor.process(request(t0 + 1, json{{"n", 1}}), t0 + 1)) << "a new request still goes on";
    EXPECT_EQ(handler->calls.size(), 2u);
    EXPECT_EQ(processor.process(answered, t0 + 2), first) << "the next second replays again";
}

TEST(RequestLimits, SharesTable) {
    const std::string app(64, 'a'), stranger(64, 's');
    struct Case {
        const char* name;
        int app_first, strangers, stranger_each;  // in one second: the app's requests, then strangers'
        int app_after;                            // then the app's again
        int app_admitted, strangers_admitted;
    };
    const Case cases[] = {
        {"the app alone", 20, 0, 0, 0, 16, 0},
        {"one stranger", 0, 1, 70, 16, 16, 16},
        {"forty strangers, two each", 0, 40, 2, 16, 16, 32},
        {"the app first, then a crowd", 8, 64, 1, 8, 16, 32},
    };
    for (const auto& c : cases) {
        RequestLimits limits;
        limits.answered(app, t0 - 100);
        int app_in = 0, strangers_in = 0;
        for (int i = 0; i < c.app_first; ++i) app_in += limits.admit(app, t0);
        for (int s = 0; s < c.strangers; ++s)
            for (int i = 0; i < c.stranger_each; ++i) strangers_in += limits.admit(stranger + std::to_string(s), t0);
        for (int i = 0; i < c.app_after; ++i) app_in += limits.admit(app, t0);
        EXPECT_EQ(app_in, c.app_admitted) << c.name;
        EXPECT_EQ(strangers_in, c.strangers_admitted) << c.name;
    }

    // Four known senders fill the node's 64; nobody gets a 65th.
    RequestLimits limits;
    for (int k = 0; k < 5; ++k) limits.answered("known " + std::to_string(k), t0 - 1);
    int in = 0;
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 16; ++i) in += limits.admit("known " + std::to_string(k), t0);
    EXPECT_EQ(in, 64);
    EXPECT_FALSE(limits.admit("known 4", t0));
    EXPECT_TRUE(limits.admit("known 4", t0 + 1));
}

TEST(RequestLimits, RemembersTheMostRecentlyAnsweredSenders) {
    RequestLimits limits;
    for (std::size_t i = 0; i < remembered_senders; ++i) limits.answered("sender " + std::to_string(i), t0 + i);
    limits.answered("sender 0", t0 + 5000);  // answered again: now the most recent
    limits.answered("newcomer", t0 + 5001);
    EXPECT_TRUE(limits.known("sender 0"));
    EXPECT_FALSE(limits.known("sender 1")) << "the longest idle makes room";
    EXPECT_TRUE(limits.known("sender 2"));
    EXPECT_TRUE(limits.known("newcomer"));
}

// With the handler telling who is the owner's own: the own are held to the node-wide 64 alone
// and everyone else together to 48, so at least 16 a second stay for the own whatever the
// others send first; answered others keep 16 each, strangers share 32.
TEST(RequestLimits, OwnSendersTable) {
    enum class Who { own, answered, stranger };
    struct Step {
        Who who;
        const char* group;  // senders are group + index; the same group is the same senders
        int senders, each;
        std::uint64_t second;  // after t0
        int admitted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"the app alone, past one sender's 16", {{Who::own, "app", 1, 70, 0, 64}}},
        {"two devices of the owner", {{Who::own, "dev", 2, 40, 0, 64}}},
        {"an answered other keeps its 16", {{Who::answered, "member", 1, 20, 0, 16}}},
        {"strangers share 32", {{Who::stranger, "s", 40, 2, 0, 32}}},
        {"strangers each within 16, then the app",
         {{Who::stranger, "s", 4, 15, 0, 32}, {Who::own, "app", 1, 70, 0, 32}}},
        {"others fill their 48, then the app",
         {{Who::answered, "member", 3, 16, 0, 48}, {Who::stranger, "s", 4, 8, 0, 0}, {Who::own, "app", 1, 70, 0, 16}}},
        {"strangers and answered others together stop at 48",
         {{Who::stranger, "s", 4, 15, 0, 32},
          {Who::answered, "member", 2, 16, 0, 16},
          {Who::own, "app", 1, 20, 0, 16}}},
        {"the app first, then everyone else",
         {{Who::own, "app", 1, 30, 0, 30}, {Who::answered, "member", 4, 16, 0, 34}, {Who::own, "app", 1, 5, 0, 0}}},
        {"every share rolls over with the second",
         {{Who::stranger, "s", 4, 15, 0, 32},
          {Who::answered, "member", 2, 16, 0, 16},
          {Who::own, "app", 1, 70, 0, 16},
          {Who::stranger, "s", 4, 15, 1, 32},
          {Who::answered, "member", 2, 16, 1, 16},
          {Who::own, "app", 1, 70, 1, 16},
          {Who::own, "app", 1, 70, 2, 64}}},
    };
    for (const auto& c : cases) {
        RequestLimits limits;
        for (const auto& step : c.steps) {
            int admitted = 0;
            for (int s = 0; s < step.senders; ++s) {
                const std::string sender = std::string(step.group) + " " + std::to_string(s);
                if (step.who == Who::answered) limits.answered(sender, t0 - 1);
                for (int i = 0; i < step.each; ++i)
                    admitted += limits.admit(sender, step.who == Who::own, t0 + step.second);
            }
            EXPECT_EQ(admitted, step.admitted) << c.name << ": " << step.group << " in second " << step.second;
        }
    }
}

// Right after a start nothing has been answered yet: the paired app is known from the access
// store alone. Four stranger keys send fifteen validly signed requests each at the start of
// every second (each key within its own 16, together past the strangers' 32); the app's request
// later in the second is answered every time, and the strangers never get past their 32.
TEST_F(ControlTask, FreshNodeAnswersThePairedAppThroughAFloodOfStrangerKeys) {
    auto paired = test::paired_state(app.public_key_hex(), t0);
    ASSERT_FALSE(paired.grant_token.empty());
    const std::string token = paired.grant_token;

    std::vector<link::NodeIdentity> strangers;
    for (int k = 0; k < 4; ++k)
        strangers.push_back(*link::derive_identity(as_bytes("stranger " + std::to_string(k) + std::string(32, '.'))));
    ControlProcessor fresh(node, paired.state);
    int app_answered = 0;
    for (int second = 1; second <= 15; ++second) {
        const std::uint64_t now = t0 + second;
        int stranger_replies = 0;
        for (const auto& stranger : strangers)
            for (int i = 0; i < 15; ++i)
                stranger_replies += fresh.process(request_from(stranger, now, json{{"n", i}}), now).has_value();
        EXPECT_EQ(stranger_replies, stranger_requests_per_second) << "second " << second;
        auto reply = fresh.process(request_from(app, now, json{{"grant", token}, {"n", second}}), now);
        auto content = reply ? test::open_reply(app, *reply) : std::nullopt;
        app_answered += content && (*content)["status"] == 200;
    }
    EXPECT_EQ(app_answered, 15);
}

// Once a second's 64 are used up, further requests are dropped without asking the handler who
// sent them: a signed flood past the bound costs no wait on the store's lock.
TEST_F(ControlTask, PastTheNodesBoundTheHandlerIsNotAskedWhoSent) {
    struct CountingHandler : link::ControlHandler {
        link::ControlReply handle(const link::ControlRequest&, std::uint64_t) override {
            return {200, json{{"ok", true}}};
        }
        std::optional<bool> is_known_sender(std::string_view) override {
            ++asked;
            return true;
        }
        int asked = 0;
    };
    auto counting = std::make_shared<CountingHandler>();
    ControlProcessor task(node, counting);
    int replies = 0;
    for (int i = 0; i < 80; ++i) replies += task.process(request(t0, json{{"n", i}}), t0).has_value();
    EXPECT_EQ(replies, control_requests_per_second);
    EXPECT_EQ(counting->asked, control_requests_per_second);
    EXPECT_TRUE(task.process(request(t0 + 1, json{{"n", 80}}), t0 + 1)) << "the next second";
    EXPECT_EQ(counting->asked, control_requests_per_second + 1);
}

// The handler's word on who is the owner's own is asked where the handler runs (it may wait
// on the store's lock), never on the task's own thread.
TEST_F(ControlTask, KnownSenderIsAskedOnTheHandlerExecutor) {
    struct ThreadRecorder : link::ControlHandler {
        link::ControlReply handle(const link::ControlRequest&, std::uint64_t) override {
            return {200, json{{"ok", true}}};
        }
        std::optional<bool> is_known_sender(std::string_view) override {
            asked.push_back(std::this_thread::get_id());
            return true;
        }
        std::vector<std::thread::id> asked;
    };
    auto recorder = std::make_shared<ThreadRecorder>();
    auto run = run_with_handler_pool(recorder, {request(now_unix()), request(now_unix(), json{{"n", 2}})});
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.replies, 2u);
    ASSERT_EQ(recorder->asked.size(), 2u);
    for (const auto& id : recorder->asked) {
        EXPECT_NE(id, std::thread::id());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(ControlTask, DroppedWithoutReplyTable) {
    const std::string key = node->public_key_hex();
    auto valid_text = [](const std::string& path, const json& body) {
        return write_json(json{{"v", 1}, {"path", path}, {"body", body}});
    };
    auto with_content = [&](std::string content) {
        link::Tags tags = {{"p", key}, {"expiration", std::to_string(t0 + 30)}};
        return link::sign_event(app, link::kind_control_request, std::move(tags), std::move(content), t0).value();
    };
    auto other = *link::derive_identity(as_bytes(std::string(32, 'o')));
    struct Case {
        const char* name;
        link::Event event;
        std::uint64_t now;
    };
    std::vector<Case> cases = {
        {"created 61 s ago", request(t0 - 61), t0},
        {"created 61 s ahead", request(t0 + 61), t0},
        {"created 30 s ago (expiration window)", request(t0 - 30), t0},
        {"path not allowed", test::control_request(app, key, t0, t0 + 30, valid_text("/v1/status", json::object())),
         t0},
        {"body not an object", test::control_request(app, key, t0, t0 + 30, valid_text("/v1/grants", json::array())),
         t0},
        {"v as text", test::control_request(app, key, t0, t0 + 30, R"({"v":"1","path":"/v1/grants","body":{}})"), t0},
        {"body of 8193 bytes",
         test::control_request(app, key, t0, t0 + 30, valid_text("/v1/grants", json{{"x", std::string(8185, 'y')}})),
         t0},
        {"addressed to another node",
         test::control_request(app, other.public_key_hex(), t0, t0 + 30, valid_text("/v1/grants", {})), t0},
        {"content of 131 bytes", with_content(std::string(131, 'A')), t0},
        {"content of 21937 bytes", with_content(std::string(21937, 'A')), t0},
        {"content not base64", with_content(std::string(132, '*')), t0},
    };
    auto forged = request(t0);
    forged.content[10] = forged.content[10] == 'A' ? 'B' : 'A';
    cases.push_back({"content changed after signing", forged, t0});

    for (const auto& c : cases) {
        EXPECT_FALSE(processor.process(c.event, c.now)) << c.name;
    }
    EXPECT_TRUE(handler->calls.empty());

    // Exactly 8192 bytes of body is fine.
    auto edge =
        test::control_request(app, key, t0, t0 + 30, valid_text("/v1/grants", json{{"x", std::string(8184, 'y')}}));
    EXPECT_TRUE(processor.process(edge, t0));
    EXPECT_EQ(handler->calls.size(), 1u);
}

TEST_F(ControlTask, UnpublishableHandlerRepliesAreDropped) {
    const link::ControlReply replies[] = {
        {199, json::object()}, {600, json::object()}, {200, json::array()}, {200, json{{"x", std::string(8190, 'y')}}}};
    int n = 0;
    for (const auto& r : replies) {
        handler->reply = r;
        EXPECT_FALSE(processor.process(request(t0, json{{"n", n++}}), t0)) << r.status;
    }
    EXPECT_EQ(handler->calls.size(), 4u) << "the handler ran; its work stands";
    EXPECT_EQ(processor.cache().size(), 0u);

    handler->reply = {599, json::object()};
    EXPECT_TRUE(processor.process(request(t0, json{{"n", 99}}), t0));
}

TEST_F(ControlTask, NoEntropyNoReplyAndNothingCached) {
    auto req = request(t0);
    entropy = false;
    EXPECT_FALSE(processor.process(req, t0));
    EXPECT_EQ(processor.cache().size(), 0u);
    entropy = true;
    // Handled once already (its work stands): the same event is not handled again.
    EXPECT_FALSE(processor.process(req, t0 + 1));
    EXPECT_TRUE(processor.process(request(t0 + 1, json{{"n", 2}}), t0 + 1));
    EXPECT_EQ(handler->calls.size(), 2u);
}

TEST_F(ControlTask, BusyWhileTheCacheIsFull) {
    // One of the app's requests, refused.
    handler->reply = {400, json{{"error", "No."}}};
    auto refused = request(t0 + 1, json{{"refused", true}});
    ASSERT_TRUE(processor.process(refused, t0 + 1));
    handler->reply = {200, json{{"ok", true}}};

    // 1024 answered requests, 64 per second from four devices, all still within their lifetime.
    auto devices = known_senders(3, t0);
    devices.push_back(app);
    std::uint64_t now = t0 + 1;
    for (int i = 3; i < 1024; ++i) {
        if (i % 64 == 0) ++now;
        ASSERT_TRUE(processor.process(request_from(devices[i % 4], now, json{{"n", i}}), now)) << i;
    }
    ASSERT_EQ(processor.cache().size(), 1024u);
    const std::size_t calls = handler->calls.size();

    // A cache full of others' replies does not make the refused request new again.
    EXPECT_FALSE(processor.process(refused, now + 1)) << "no busy reply either: it was handled";

    auto req = request(now + 1);
    auto busy = processor.process(req, now + 1);
    ASSERT_TRUE(busy);
    EXPECT_EQ(handler->calls.size(), calls) << "the handler is not called";
    auto content = test::open_reply(app, *busy);
    ASSERT_TRUE(content);
    EXPECT_EQ(write_json(*content), R"({"body":{"error":"Vemo is busy. Try again shortly."},"status":429,"v":1})");
    EXPECT_TRUE(processor.process(req, now + 2)) << "a busy reply is not cached";
    EXPECT_EQ(handler->calls.size(), calls);

    // Once the first entries expire, requests reach the handler again, the one that was only
    // told to wait among them.
    EXPECT_TRUE(processor.process(request(t0 + 30), t0 + 30));
    EXPECT_EQ(handler->calls.size(), calls + 1);
    auto handled = processor.process(req, t0 + 31);
    ASSERT_TRUE(handled);
    EXPECT_EQ((*test::open_reply(app, *handled))["status"], 200);
    EXPECT_EQ(handler->calls.size(), calls + 2);
}

// The task on a runtime this test drives by hand, so the order of its steps is fixed.
TEST_F(ControlTask, AbortedTaskHandlesNoQueuedRequest) {
    namespace asio = boost::asio;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto bell = std::make_shared<Bell>(strand);
    auto queue = std::make_shared<RequestQueue>(64);
    queue->set_waker(bell);
    RequestSender sender(queue);
    auto replies = std::make_shared<ReplyBroadcast>(32);
    auto abort = std::make_shared<asio::cancellation_signal>();
    auto processor = std::make_shared<ControlProcessor>(node, handler);
    bool ended = false;
    asio::co_spawn(strand, run_control_task(processor, queue, replies, bell),
                   asio::bind_cancellation_slot(abort->slot(), [&ended](std::exception_ptr) { ended = true; }));

    io.poll();
    sender.try_send(request(now_unix()));
    io.poll();
    ASSERT_EQ(handler->calls.size(), 1u) << "a running task answers";
    ASSERT_FALSE(ended);

    // A request is queued, and the task is aborted before it wakes for it.
    sender.try_send(request(now_unix(), json{{"n", 2}}));
    asio::post(strand, [abort] { abort->emit(asio::cancellation_type::terminal); });
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(handler->calls.size(), 1u) << "the aborted task did not run on";
}

// With a handler executor the handler runs there (the blocking pool), never on the task's own
// thread, and the reply still goes out.
TEST_F(ControlTask, HandlerRunsOnTheHandlerExecutor) {
    struct ThreadRecorder : link::ControlHandler {
        link::ControlReply handle(const link::ControlRequest&, std::uint64_t) override {
            thread = std::this_thread::get_id();
            return {200, json{{"ok", true}}};
        }
        std::thread::id thread;
    };
    auto recorder = std::make_shared<ThreadRecorder>();
    auto run = run_with_handler_pool(recorder, {request(now_unix())});
    EXPECT_TRUE(run.ended);
    EXPECT_NE(recorder->thread, std::thread::id());
    EXPECT_NE(recorder->thread, std::this_thread::get_id());
    EXPECT_EQ(run.replies, 1u);
}

}  // namespace
}  // namespace vemo::control
