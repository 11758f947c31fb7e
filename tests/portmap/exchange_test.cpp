/*
 * Checks run_exchange, the loop that sends a request to the gateway and resends it until an answer
 * is accepted, an error ends it, or the timeout passes. ScriptedTransport stands in for the
 * network with a clock that moves only inside receive, so every send time and the final elapsed
 * time are exact. check plays the answer validator. run wires the two together with a fresh buffer
 * and a default timeout of 2000 ms. The tests pin down the resend schedule, which send and receive
 * errors end the exchange, and what result rejections leave behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <deque>

#include "portmap/exchange.hpp"

namespace vemo::portmap {
namespace {

using std::chrono::milliseconds;

// A transport on a hand-moved clock: what the gateway does is a script of events at chosen
// times, so the exchange's timing is checked exactly and without waiting.
class ScriptedTransport final : public ExchangeTransport {
public:
    // One scripted receive outcome at a time measured from the start. Events must be queued in
    // time order, because receive looks only at the front one.
    struct Event {
        milliseconds at;
        Bytes datagram;                    // delivered when no error is set
        std::optional<IoErrorKind> error;  // a receive error instead
    };

    // The clock is the fixed start plus the scripted elapsed time. Only receive moves it, so a
    // send takes no time.
    Instant now() override { return start_ + elapsed_; }
    // Records when each send happened. If a send error is queued, it pops one error per send; once
    // the queue is empty, sends succeed.
    std::optional<IoErrorKind> send(ByteView) override {
        sends.push_back(elapsed_);
        if (!send_errors.empty()) {
            auto e = send_errors.front();
            send_errors.pop_front();
            return e;
        }
        return std::nullopt;
    }
    // Waits until elapsed plus wait. If no event is due by then, the clock jumps to that moment
    // and TimedOut is returned. Otherwise the front event is taken and the clock moves to its
    // time, never backwards, so an event already in the past is delivered at once.
    Result<std::size_t, IoErrorKind> receive(std::span<std::uint8_t> buffer, Duration wait) override {
        auto until = elapsed_ + std::chrono::duration_cast<milliseconds>(wait);
        if (events.empty() || events.front().at > until) {
            elapsed_ = until;
            return IoErrorKind::TimedOut;
        }
        Event e = events.front();
        events.pop_front();
        elapsed_ = std::max(elapsed_, e.at);
        if (e.error) return *e.error;
        // A datagram longer than the buffer is cut to the buffer's size, and the oversized test
        // relies on this.
        std::size_t n = std::min(buffer.size(), e.datagram.size());
        std::copy_n(e.datagram.begin(), n, buffer.begin());
        return n;
    }

    std::deque<Event> events;
    std::deque<std::optional<IoErrorKind>> send_errors;
    std::vector<milliseconds> sends;
    milliseconds elapsed() const { return elapsed_; }

private:
    Instant start_{std::chrono::hours(1)};
    milliseconds elapsed_{0};
};

// Accepts "ok", rejects "bad" and "worse" with their own details, fails on "stop".
AnswerVerdict check(ByteView b) {
    std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    if (text == "ok") return Accepted{};
    if (text == "bad") return Rejected{"bad answer"};
    if (text == "worse") return Rejected{"worse answer"};
    if (text == "stop") return PortMapError::other_version();
    // Any other text, including the 5000-byte datagram after it is cut, is rejected with the
    // detail oversized.
    return Rejected{"oversized"};
}

// Runs one exchange of the fixed text request over t. On success the result is the accepted
// answer's length.
Result<std::size_t, PortMapError> run(ScriptedTransport& t, milliseconds timeout = milliseconds(2000)) {
    std::array<std::uint8_t, exchange_buffer_size> buffer{};
    return run_exchange(t, to_bytes("request"), timeout, buffer, check);
}

std::vector<milliseconds> ms(std::initializer_list<int> values) {
    std::vector<milliseconds> out;
    for (int v : values) out.emplace_back(v);
    return out;
}

// Sends happen at 0, 250, 750 and 1750 ms, so the gaps of 250, 500 and 1000 ms double each round.
// The wait then ends exactly at the 2000 ms deadline.
TEST(Exchange, SilentGatewayHearsFourSendsThenNoAnswerAtTheDeadline) {
    ScriptedTransport t;
    auto r = run(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PortMapError::no_answer());
    EXPECT_EQ(t.sends, ms({0, 250, 750, 1750}));
    EXPECT_EQ(t.elapsed(), milliseconds(2000));
}

// With a 600 ms timeout, the third send would fall at 750 ms, past the deadline. So only two sends
// are made, and the wait stops at exactly 600 ms.
TEST(Exchange, ShortTimeoutCutsTheSchedule) {
    ScriptedTransport t;
    EXPECT_FALSE(run(t, milliseconds(600)));
    EXPECT_EQ(t.sends, ms({0, 250}));
    EXPECT_EQ(t.elapsed(), milliseconds(600));
}

// The rejected answer at 300 ms does not end the exchange. The accepted one at 400 ms does, and
// its length, 2, is returned.
TEST(Exchange, AcceptedAnswerEndsIt) {
    ScriptedTransport t;
    t.events = {{milliseconds(300), to_bytes("bad"), {}}, {milliseconds(400), to_bytes("ok"), {}}};
    auto r = run(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(t.sends, ms({0, 250}));
}

TEST(Exchange, OnlyRejectedAnswersGiveTheLastDetail) {
    ScriptedTransport t;
    // The bad answer at 100 ms arrives in the first round and the worse one at 900 ms in the
    // third. The deadline then ends the exchange, and the error keeps the later detail.
    t.events = {{milliseconds(100), to_bytes("bad"), {}}, {milliseconds(900), to_bytes("worse"), {}}};
    auto r = run(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid reply (worse answer)");
    EXPECT_EQ(t.sends, ms({0, 250, 750, 1750}));  // rejections do not change the schedule
}

// 5000 bytes are more than exchange_buffer_size, so check sees only the cut part. That part is
// none of its known texts.
TEST(Exchange, OversizedAnswerIsCutToTheBufferAndRejected) {
    ScriptedTransport t;
    t.events = {{milliseconds(10), Bytes(5000, 'x'), {}}};
    auto r = run(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid reply (oversized)");
}

// An error verdict ends the exchange when its answer arrives, at 5 ms, with no more sends or
// waiting.
TEST(Exchange, FailingAnswerEndsAtOnce) {
    ScriptedTransport t;
    t.events = {{milliseconds(5), to_bytes("stop"), {}}};
    auto r = run(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PortMapError::other_version());
    EXPECT_EQ(t.elapsed(), milliseconds(5));
}

// Refused and reset count as no answer, or as the last rejection when one came first. Network
// unreachable ends the exchange at once as a local failure. Timeouts, would-block and
// interruptions just keep waiting until the 2000 ms deadline.
TEST(Exchange, ReceiveErrors) {
    struct Case {
        IoErrorKind kind;
        bool rejected_before;
        std::string expected;  // "" = the exchange goes on to the deadline
    };
    const Case cases[] = {
        {IoErrorKind::ConnectionRefused, false, "no answer"},
        {IoErrorKind::ConnectionReset, false, "no answer"},
        {IoErrorKind::ConnectionRefused, true, "invalid reply (bad answer)"},
        {IoErrorKind::NetworkUnreachable, false, "local I/O failed (network unreachable)"},
        {IoErrorKind::TimedOut, false, ""},
        {IoErrorKind::WouldBlock, false, ""},
        {IoErrorKind::Interrupted, false, ""},
    };
    for (const auto& c : cases) {
        ScriptedTransport t;
        // The rejection at 10 ms comes before the error at 100 ms, so its detail can replace the
        // no-answer result.
        if (c.rejected_before) t.events.push_back({milliseconds(10), to_bytes("bad"), {}});
        t.events.push_back({milliseconds(100), {}, c.kind});
        auto r = run(t);
        ASSERT_FALSE(r);
        if (c.expected.empty()) {
            EXPECT_EQ(r.error(), PortMapError::no_answer()) << io_error_text(c.kind);
            EXPECT_EQ(t.elapsed(), milliseconds(2000));
        } else {
            EXPECT_EQ(r.error().text(), c.expected) << io_error_text(c.kind);
            EXPECT_EQ(t.elapsed(), milliseconds(100)) << io_error_text(c.kind);
        }
    }
}

// The interruption at 100 ms does not start a new round. The answer at 200 ms comes before the 250
// ms resend, so only one send is made.
TEST(Exchange, InterruptedReceiveKeepsWaitingInTheSameRound) {
    ScriptedTransport t;
    t.events = {{milliseconds(100), {}, IoErrorKind::Interrupted}, {milliseconds(200), to_bytes("ok"), {}}};
    EXPECT_TRUE(run(t));
    EXPECT_EQ(t.sends, ms({0}));
}

// Each send error here ends the exchange before any wait, so the clock stays at 0. Refused, reset
// and would-block are reported as no answer; permission denied is reported as a local I/O failure.
TEST(Exchange, SendErrors) {
    const std::pair<IoErrorKind, const char*> cases[] = {
        {IoErrorKind::ConnectionRefused, "no answer"},
        {IoErrorKind::ConnectionReset, "no answer"},
        {IoErrorKind::WouldBlock, "no answer"},
        {IoErrorKind::PermissionDenied, "local I/O failed (permission denied)"},
    };
    for (auto [kind, expected] : cases) {
        ScriptedTransport t;
        // Only the first send has an error queued.
        t.send_errors = {kind};
        auto r = run(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), expected);
        EXPECT_EQ(t.elapsed(), milliseconds(0));
    }
}

}  // namespace
}  // namespace vemo::portmap
