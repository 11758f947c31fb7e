#pragma once
// One host that holds silent TCP connections open to a node's peer port, from inside its own
// network namespace, and opens a new one as soon as the node closes one: what a stranger does to
// keep a node's handshake permits busy. Each connection comes from the next of the host's
// source addresses in turn (the kernel's choice when none are given). Runs on its own thread
// until stopped (at most two minutes); never answers, and only reads.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vemo::mesh::test {

class HandshakeFlood {
public:
    using tcp = boost::asio::ip::tcp;

    HandshakeFlood(const std::string& ns, tcp::endpoint target, int slots,
                   std::vector<boost::asio::ip::address> sources = {}) {
        thread_ = std::thread([this, ns, target, slots, sources] {
            int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
            ::close(fd);
            for (int i = 0; i < slots; ++i) {
                std::optional<boost::asio::ip::address> source;
                if (!sources.empty()) source = sources[static_cast<std::size_t>(i) % sources.size()];
                boost::asio::co_spawn(io_, hold(target, source), boost::asio::detached);
            }
            io_.run_for(std::chrono::minutes(2));
        });
    }
    ~HandshakeFlood() { stop(); }
    HandshakeFlood(const HandshakeFlood&) = delete;
    HandshakeFlood& operator=(const HandshakeFlood&) = delete;

    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t opened() const { return opened_; }
    // Connections that got the node's hello (a handshake permit) and are still open.
    std::uint64_t holding() const { return holding_; }
    // Closed without a byte: the node refused a permit.
    std::uint64_t refused() const { return refused_; }
    // Closed after the hello, before 2.5 s of the node's 3 s handshake time: another connection
    // took the permit (one taken near its end counts as held to the end).
    std::uint64_t taken_over() const { return taken_over_; }
    // Closed after the hello when the handshake time ran out.
    std::uint64_t held_to_the_end() const { return held_; }

private:
    boost::asio::awaitable<void> hold(tcp::endpoint target, std::optional<boost::asio::ip::address> source) {
        using namespace std::chrono_literals;
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            if (source) {
                socket.open(target.protocol(), ec);
                if (!ec) socket.bind(tcp::endpoint(*source, 0), ec);
            }
            if (!ec)
                std::tie(ec) = co_await socket.async_connect(target, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) {
                boost::asio::steady_timer pause(io_, 10ms);
                co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                continue;
            }
            const auto opened = std::chrono::steady_clock::now();
            ++opened_;
            bool hello = false;
            std::array<std::uint8_t, 64> buffer{};
            for (;;) {  // never answers; reads until the node closes the connection
                auto [read_ec, n] = co_await socket.async_read_some(boost::asio::buffer(buffer),
                                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
                if (read_ec) break;
                if (!hello) ++holding_;
                hello = true;
            }
            if (!hello) {
                ++refused_;
                continue;
            }
            --holding_;
            if (std::chrono::steady_clock::now() - opened < 2500ms)
                ++taken_over_;
            else
                ++held_;
        }
    }

    boost::asio::io_context io_;
    std::atomic<std::uint64_t> opened_{0}, holding_{0}, refused_{0}, taken_over_{0}, held_{0};
    std::thread thread_;
};

}  // namespace vemo::mesh::test
