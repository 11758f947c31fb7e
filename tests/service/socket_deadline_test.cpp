// Deadlines on a connection's reads and writes, including an operation of several steps that
// is between two of them when its deadline passes.
#include "service/socket_deadline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

namespace vemo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Two steps: a wait on a timer of its own, then one read from the socket.
struct DeadlineTestWaitThenRead {
    asio::steady_timer& first;
    tcp::socket& socket;
    std::array<char, 16>& buffer;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
        if (!waited) {
            waited = true;
            first.async_wait(std::move(self));
            return;
        }
        if (ec || n > 0) return self.complete(ec, n);
        socket.async_read_some(asio::buffer(buffer), std::move(self));
    }
};

// Starts the two steps with the token it is given.
struct DeadlineTestOp {
    asio::steady_timer& first;
    tcp::socket& socket;
    std::array<char, 16>& buffer;

    template <class Token>
    auto operator()(Token token) const {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            DeadlineTestWaitThenRead{first, socket, buffer}, token, socket);
    }
};

struct DeadlineTestConnection {
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};
    DeadlineTestConnection() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

TEST(SocketDeadline, TimesOutAnOperationThatWasBetweenStepsWhenTheDeadlinePassed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;    // from the start
        std::chrono::milliseconds first_step;  // the wait before the read
        bool client_sends;
        bool timeout;
    };
    const Case cases[] = {
        // The deadline passes during the first step: nothing is pending on the socket then,
        // and the read starts afterwards. It must still be cut off.
        {"deadline during the first step", 20ms, 60ms, false, true},
        {"deadline during the read", 60ms, 5ms, false, true},
        {"read done before the deadline", 2000ms, 5ms, true, false},
    };
    for (const auto& c : cases) {
        for (AtDeadline at : {AtDeadline::cancel, AtDeadline::cancel_operation}) {
            SCOPED_TRACE(std::string(c.name) +
                         (at == AtDeadline::cancel ? ", socket cancelled" : ", operation cancelled"));
            DeadlineTestConnection net;
            if (c.client_sends) asio::write(net.client, asio::buffer("hello", 5));
            asio::steady_timer first(net.io, c.first_step);
            std::array<char, 16> buffer{};
            std::optional<std::pair<error_code, std::size_t>> result;
            auto task = [&]() -> asio::awaitable<void> {
                result = co_await with_deadline(net.server, std::chrono::steady_clock::now() + c.deadline,
                                                DeadlineTestOp{first, net.server, buffer}, at);
            };
            asio::co_spawn(net.io, task(), asio::detached);
            net.io.run_for(5s);
            ASSERT_TRUE(result) << "the operation never ended";
            if (c.timeout) {
                EXPECT_EQ(result->first, boost::beast::error::timeout);
            } else {
                EXPECT_FALSE(result->first) << result->first.message();
                EXPECT_EQ(result->second, 5u);
            }
            // The socket stays open for a reply.
            EXPECT_TRUE(net.server.is_open());
        }
    }
}

// A connection read and written at once: with the operation's cancel, a deadline on one leaves
// the other pending on the same socket; with the socket's cancel, both end.
TEST(SocketDeadline, CancellingTheOperationLeavesTheSocketsOtherOperationPending) {
    struct Case {
        AtDeadline at;
        bool other_goes_on;
    };
    for (Case c : {Case{AtDeadline::cancel, false}, Case{AtDeadline::cancel_operation, true}}) {
        SCOPED_TRACE(c.at == AtDeadline::cancel ? "socket cancelled" : "operation cancelled");
        DeadlineTestConnection net;
        std::array<char, 16> other_buffer{};
        std::optional<std::pair<error_code, std::size_t>> other;
        net.server.async_read_some(asio::buffer(other_buffer), [&](error_code ec, std::size_t n) {
            other = std::pair{ec, n};
        });
        asio::steady_timer first(net.io, 60ms);
        std::array<char, 16> buffer{};
        std::optional<std::pair<error_code, std::size_t>> result;
        auto task = [&]() -> asio::awaitable<void> {
            result = co_await with_deadline(net.server, std::chrono::steady_clock::now() + 20ms,
                                            DeadlineTestOp{first, net.server, buffer}, c.at);
        };
        asio::co_spawn(net.io, task(), asio::detached);
        for (int i = 0; i < 500 && !result; ++i) net.io.run_one_for(10ms);
        ASSERT_TRUE(result) << "the operation never ended";
        EXPECT_EQ(result->first, boost::beast::error::timeout);
        asio::write(net.client, asio::buffer("hello", 5));
        for (int i = 0; i < 500 && !other; ++i) net.io.run_one_for(10ms);
        ASSERT_TRUE(other) << "the other operation never ended";
        if (c.other_goes_on) {
            EXPECT_FALSE(other->first) << other->first.message();
            EXPECT_EQ(other->second, 5u);
        } else {
            EXPECT_EQ(other->first, asio::error::operation_aborted);
        }
    }
}

}  // namespace vemo
