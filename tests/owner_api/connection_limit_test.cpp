// The connection permits: a free one when there is one; otherwise the connection that has waited
// longest on its client gives way, and a connection at work never does.
#include <gtest/gtest.h>

#include "service/owner_api/http_server.hpp"

namespace vemo {
namespace {

struct Held {
    std::optional<ConnectionPermit> permit;
    int closed = 0;
};

void take(ConnectionLimit& limit, Held& held) {
    held.permit = limit.try_acquire();
    ASSERT_TRUE(held.permit);
    held.permit->on_displaced([&held] { ++held.closed; });
}

TEST(ConnectionLimit, LongestWaitingGivesWayAndWorkersKeepTheirPermits) {
    ConnectionLimit limit(3);
    Held a, b, c, d, e;
    take(limit, a);
    take(limit, b);
    take(limit, c);
    EXPECT_EQ(limit.in_use(), 3u);

    // a works; b waited before c: b gives way.
    EXPECT_TRUE(a.permit->working());
    take(limit, d);
    EXPECT_EQ(b.closed, 1);
    EXPECT_TRUE(b.permit->displaced());
    EXPECT_FALSE(b.permit->working());  // too late to start work
    EXPECT_EQ(limit.in_use(), 3u);

    // A wait counts from its start: c works and then waits anew, so d (waiting since its
    // accept) goes; waiting again while already waiting changes nothing.
    EXPECT_TRUE(c.permit->working());
    c.permit->waiting();
    d.permit->waiting();
    take(limit, e);
    EXPECT_EQ(d.closed, 1);
    EXPECT_EQ(c.closed, 0);

    // Everyone at work: no permit, and no one is displaced.
    EXPECT_TRUE(c.permit->working());
    EXPECT_TRUE(e.permit->working());
    EXPECT_FALSE(limit.try_acquire());
    EXPECT_EQ(a.closed + c.closed + e.closed, 0);

    // A displaced permit returns nothing when it ends; a held one does.
    b.permit.reset();
    d.permit.reset();
    EXPECT_EQ(limit.in_use(), 3u);
    a.permit.reset();
    EXPECT_EQ(limit.in_use(), 2u);
    EXPECT_TRUE(limit.try_acquire());
}

TEST(ConnectionLimit, CloseRegisteredAfterTheDisplacementRunsAtOnce) {
    ConnectionLimit limit(1);
    auto first = limit.try_acquire();
    ASSERT_TRUE(first);
    auto second = limit.try_acquire();  // the first, waiting for its request, gives way
    ASSERT_TRUE(second);
    int closed = 0;
    first->on_displaced([&] { ++closed; });
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(limit.in_use(), 1u);
}

}  // namespace
}  // namespace vemo
