// The channels between the control channel's tasks: request queue, reply broadcast and relay
// watch. (The bell they ring is the service core's: tests/service/task_test.cpp.)
#include <gtest/gtest.h>

#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "link/identity.hpp"
#include "service/control/channels.hpp"

namespace vemo::control {
namespace {

// Builds an event whose id is the decimal text of n, so the tests can check order and identity
// through the id alone.
link::Event event_numbered(int n) {
    link::Event e;
    e.id = std::to_string(n);
    return e;
}

TEST(RequestQueue, BoundedAndNeverWaits) {
    auto queue = std::make_shared<RequestQueue>(64);
    RequestSender sender(queue);
    // The copy shares the same queue, so both senders count against the one bound of 64.
    RequestSender copy(sender);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(sender.try_send(event_numbered(i)));
    // Sixty-four sends fill the queue; the 65th fails at once rather than waiting for room.
    EXPECT_FALSE(copy.try_send(event_numbered(64))) << "a full queue drops";
    // Taking the oldest item frees one slot, which lets event 65 in on the next line.
    EXPECT_EQ(queue->try_receive()->id, "0");
    EXPECT_TRUE(copy.try_send(event_numbered(65)));
    // Draining counts the 63 left from the first fill plus event 65, giving 64.
    int n = 0;
    while (queue->try_receive()) ++n;
    EXPECT_EQ(n, 64);
}

TEST(RequestQueue, FinishedOnlyWhenEverySenderIsGone) {
    auto queue = std::make_shared<RequestQueue>(4);
    {
        RequestSender a(queue);
        RequestSender b(a);
        a.try_send(event_numbered(1));
    }
    // Both senders are gone, but one item is still queued, so the queue does not count as finished
    // yet.
    EXPECT_FALSE(queue->finished());
    queue->try_receive();
    // Finished needs both conditions: no live sender and nothing left to receive.
    EXPECT_TRUE(queue->finished());
    EXPECT_FALSE(queue->try_send(event_numbered(2))) << "a closed queue drops";
}

TEST(ReplyBroadcast, SubscribersSeeOnlyLaterRepliesAndSkipTheOldestWhenBehind) {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    auto bell = std::make_shared<Bell>(strand);
    auto broadcast = std::make_shared<ReplyBroadcast>(32);

    // The return value is the number of subscribers that got the reply.
    EXPECT_EQ(broadcast->publish(event_numbered(0)), 0u) << "no subscriber: the reply is lost";
    auto early = broadcast->subscribe(bell);
    // Forty replies into a 32-slot buffer: the early subscriber loses the 8 oldest (1 to 8), and
    // the late one subscribes after all of them.
    for (int i = 1; i <= 40; ++i) broadcast->publish(event_numbered(i));
    auto late = broadcast->subscribe(bell);

    link::Event e;
    // The first receive reports the loss as Lagged before yielding any item.
    EXPECT_EQ(early->try_receive(e), ReplyBroadcast::Subscription::Status::Lagged);
    std::vector<std::string> seen;
    while (early->try_receive(e) == ReplyBroadcast::Subscription::Status::Item) seen.push_back(e.id);
    ASSERT_EQ(seen.size(), 32u) << "the 32 newest";
    EXPECT_EQ(seen.front(), "9");
    EXPECT_EQ(seen.back(), "40");
    EXPECT_EQ(late->try_receive(e), ReplyBroadcast::Subscription::Status::Empty);
    EXPECT_FALSE(late->ready());

    // Both subscriptions now exist, so the reply reaches two.
    EXPECT_EQ(broadcast->publish(event_numbered(41)), 2u);
    broadcast->close();
    EXPECT_EQ(broadcast->publish(event_numbered(42)), 0u) << "nothing after close";
    // A reply published before close is still delivered; Closed comes only once the buffer is
    // empty.
    EXPECT_EQ(late->try_receive(e), ReplyBroadcast::Subscription::Status::Item);
    EXPECT_EQ(e.id, "41");
    EXPECT_EQ(late->try_receive(e), ReplyBroadcast::Subscription::Status::Closed);

    late.reset();
    EXPECT_EQ(early->try_receive(e), ReplyBroadcast::Subscription::Status::Item);
    early.reset();
    io.run();  // the rings posted to the bell's strand
}

link::RelaySet set_of(const std::vector<std::string>& relays) {
    // The key is derived once and reused, so two sets differ only by their relay lists.
    static const std::string key = link::derive_identity(as_bytes(std::string(32, 'k')))->public_key_hex();
    return link::RelaySet{key, relays};
}

TEST(RelayWatch, EqualSetChangesNothingOtherOrderDoes) {
    auto watch = std::make_shared<RelayWatch>();
    RelaySender sender(watch);
    // Before any set, the watch holds no value.
    EXPECT_FALSE(watch->read().value);
    const auto v0 = watch->read().version;
    EXPECT_TRUE(sender.set_relays(set_of({"wss://a.example.com/", "wss://b.example.com/"})));
    const auto v1 = watch->read().version;
    EXPECT_NE(v1, v0);
    // An equal set returns false and leaves the version unchanged.
    EXPECT_FALSE(sender.set_relays(set_of({"wss://a.example.com/", "wss://b.example.com/"})));
    EXPECT_FALSE(watch->changed_since(v1)) << "the watcher is not woken";
    // The same relays in another order count as a different set.
    EXPECT_TRUE(sender.set_relays(set_of({"wss://b.example.com/", "wss://a.example.com/"})));
    EXPECT_TRUE(watch->changed_since(v1));
}

TEST(RelayWatch, ClosesWithTheLastSender) {
    auto watch = std::make_shared<RelayWatch>();
    auto first = std::make_optional<RelaySender>(watch);
    RelaySender second(*first);
    first.reset();
    // The second sender still lives, so the watch stays open.
    EXPECT_FALSE(watch->closed());
    second.set_relays(set_of({"wss://a.example.com/"}));
    EXPECT_TRUE(watch->read().value) << "the copy steers the same watch";
}

// Two callers setting the same new set at the same moment: exactly one of them changes it,
// so the relay-set task restarts its connections once, not twice.
TEST(RelayWatch, ConcurrentEqualSetsChangeOnce) {
    auto watch = std::make_shared<RelayWatch>();
    RelaySender sender(watch);
    constexpr int rounds = 300;
    constexpr int threads = 4;
    std::atomic<int> changes{0};
    std::barrier sync(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread works through its own copy of the sender.
            RelaySender mine(sender);
            for (int r = 0; r < rounds; ++r) {
                auto set = set_of({"wss://r" + std::to_string(r) + ".example.com/"});
                // The barrier lines up all four threads, so in each round they set the same new
                // set at nearly the same moment.
                sync.arrive_and_wait();
                if (mine.set_relays(set)) ++changes;
            }
            (void)t;
        });
    }
    for (auto& w : workers) w.join();
    // The set for round r differs from the one for round r-1, so each round must yield exactly one
    // change: 300 in total.
    EXPECT_EQ(changes.load(), rounds);
    // The version goes up by one for each change, starting from zero, so 300 changes end at
    // version 300.
    EXPECT_EQ(watch->read().version, static_cast<std::uint64_t>(rounds));
}

}  // namespace
}  // namespace vemo::control
