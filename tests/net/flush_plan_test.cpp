// The outbox's flush plan without sockets: which datagrams go in which socket's call, in which
// order, and which runs join under UDP_SEGMENT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/flush_plan.hpp"

namespace vemo::net {
namespace {

// One datagram to queue: the socket, its payload length, and its destination as text.
struct Queued {
    int fd;
    std::size_t size;
    const char* to;  // nullptr: the socket's connected peer
};

// One message: the queued datagrams it carries (their indexes) and its segment size.
struct Message {
    std::vector<std::size_t> datagrams;
    // The common datagram length of a joined run; the last datagram of a run may be shorter. It is
    // zero for a message that carries one datagram alone.
    std::uint16_t segment = 0;
    friend bool operator==(const Message&, const Message&) = default;
};

// The messages expected in one socket's call, listed by the queued indexes they carry.
struct Call {
    int fd;
    std::vector<Message> messages;
};

struct PlanCase {
    const char* name;
    std::vector<Queued> queued;
    bool segmentation;
    std::vector<Call> calls;
};

// Renders messages as "[0 1 2 /100] " so that a failing case prints what it got beside what it
// expected.
std::string describe(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += "[";
        for (auto d : m.datagrams) out += std::to_string(d) + " ";
        out += "/" + std::to_string(m.segment) + "] ";
    }
    return out;
}

// Half-open: range(0, 3) gives 0, 1 and 2.
std::vector<std::size_t> range(std::size_t first, std::size_t end) {
    std::vector<std::size_t> out;
    for (std::size_t i = first; i < end; ++i) out.push_back(i);
    return out;
}

TEST(FlushPlan, CallsPerSocketAndRunsUnderSegmentation) {
    const char* x = "192.0.2.1:4000";
    const char* y = "192.0.2.2:4000";
    // The rules the cases pin down. A run joins consecutive datagrams of one socket to one
    // destination that share a length, and a shorter datagram may close it. A longer datagram,
    // another destination or segmentation turned off starts a new message. Datagrams over 1400
    // bytes or of zero bytes always go alone. Calls come in ascending fd order, and each socket
    // keeps its own queue order.
    const PlanCase cases[] = {
        {"a run of five and a shorter last one",
         {{5, 100, x}, {5, 100, x}, {5, 100, x}, {5, 100, x}, {5, 100, x}, {5, 40, x}},
         true,
         {{5, {{{0, 1, 2, 3, 4, 5}, 100}}}}},
        {"a shorter one ends the run",
         {{5, 100, x}, {5, 100, x}, {5, 40, x}, {5, 100, x}},
         true,
         {{5, {{{0, 1, 2}, 100}, {{3}, 0}}}}},
        {"a longer one starts a new message",
         {{5, 100, x}, {5, 300, x}, {5, 300, x}},
         true,
         {{5, {{{0}, 0}, {{1, 2}, 300}}}}},
        {"another destination ends the run",
         {{5, 100, x}, {5, 100, y}, {5, 100, y}, {5, 100, x}},
         true,
         {{5, {{{0}, 0}, {{1, 2}, 100}, {{3}, 0}}}}},
        {"a connected socket's datagrams join",
         {{5, 50, nullptr}, {5, 50, nullptr}, {5, 50, nullptr}},
         true,
         {{5, {{{0, 1, 2}, 50}}}}},
        {"sockets in ascending order, each keeping its own order",
         {{7, 10, x}, {5, 20, x}, {7, 30, x}, {5, 40, y}, {6, 50, x}},
         true,
         {{5, {{{1}, 0}, {{3}, 0}}}, {6, {{{4}, 0}}}, {7, {{{0}, 0}, {{2}, 0}}}}},
        {"without segmentation every datagram goes alone",
         {{5, 100, x}, {5, 100, x}, {5, 100, x}},
         false,
         {{5, {{{0}, 0}, {{1}, 0}, {{2}, 0}}}}},
        {"larger than a common link's datagram: alone",
         {{5, 1401, x}, {5, 1401, x}, {5, 1400, x}, {5, 1400, x}},
         true,
         {{5, {{{0}, 0}, {{1}, 0}, {{2, 3}, 1400}}}}},
        {"empty datagrams never join",
         {{5, 0, x}, {5, 0, x}, {5, 100, x}, {5, 0, x}},
         true,
         {{5, {{{0}, 0}, {{1}, 0}, {{2}, 0}, {{3}, 0}}}}},
    };
    for (const auto& c : cases) {
        // Only lengths matter to the plan, so every datagram views the start of one shared buffer.
        std::vector<std::uint8_t> bytes(2000);
        std::vector<QueuedDatagram> queued;
        for (const auto& q : c.queued) {
            QueuedDatagram d;
            d.fd = q.fd;
            d.bytes = ByteView(bytes.data(), q.size);
            // A destination_size of zero marks a datagram for the socket's connected peer, as a
            // null `to` does.
            d.destination_size = q.to ? to_sockaddr(*SocketAddress::parse(q.to), d.destination) : 0;
            queued.push_back(d);
        }
        FlushPlan plan(queued.size());
        // order() groups the queue by socket and fixes sending_order. Each message's first and
        // count index into sending_order, and the loop below maps them back to queued positions.
        plan.order(queued);
        ASSERT_EQ(plan.sockets(), c.calls.size()) << c.name;
        for (std::size_t k = 0; k < plan.sockets(); ++k) {
            EXPECT_EQ(plan.socket(k), c.calls[k].fd) << c.name;
            std::vector<Message> got;
            // Segmentation is passed per call, so one order can be planned with it turned on or
            // off.
            for (const auto& m : plan.messages(k, c.segmentation)) {
                Message one{{}, m.segment};
                for (std::size_t i = 0; i < m.count; ++i) one.datagrams.push_back(plan.sending_order()[m.first + i]);
                got.push_back(one);
            }
            EXPECT_EQ(got, c.calls[k].messages) << c.name << ", socket " << c.calls[k].fd << ": " << describe(got)
                                                << "instead of " << describe(c.calls[k].messages);
        }
    }
}

// With one socket and one destination, this test checks only the two caps on a run: at most 64
// datagrams, and a total that stays within 60000 bytes.
TEST(FlushPlan, RunsAreCutAt64DatagramsAnd60000Bytes) {
    std::vector<std::uint8_t> bytes(2000);
    auto plan_of = [&](std::size_t count, std::size_t size) {
        std::vector<QueuedDatagram> queued(count);
        for (auto& d : queued) {
            d.fd = 3;
            d.bytes = ByteView(bytes.data(), size);
            d.destination_size = to_sockaddr(*SocketAddress::parse("192.0.2.1:9"), d.destination);
        }
        FlushPlan plan(count);
        plan.order(queued);
        std::vector<Message> got;
        // Here the message boundaries are compared as positions in sending order, not as queued
        // indexes.
        for (const auto& m : plan.messages(0, true)) got.push_back({range(m.first, m.first + m.count), m.segment});
        return got;
    };
    // 70 datagrams of 100 bytes total only 7000 bytes, so the 64-datagram cap cuts the run: 64,
    // then the remaining 6.
    EXPECT_EQ(plan_of(70, 100), (std::vector<Message>{{range(0, 64), 100}, {range(64, 70), 100}}));
    // 42 of 1400 bytes are 58800; a 43rd would pass 60000.
    EXPECT_EQ(plan_of(50, 1400), (std::vector<Message>{{range(0, 42), 1400}, {range(42, 50), 1400}}));
}

}  // namespace
}  // namespace vemo::net
