#pragma once
// Many request sources for flood tests: UDP sockets on as many loopback addresses (127.1.x.y; all
// of 127.0.0.0/8 is the loopback on Linux, so binding them needs no set-up) that send Binding
// requests to one server in turn and count the answers that come back.
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/socket.hpp"
#include "support/turn_test_client.hpp"

namespace vemo::relay::test {

class LoopbackSources {
public:
    LoopbackSources(int count, const SocketAddress& server) {
        to_length_ = to_sockaddr(server, to_);
        binding_ = encode_message(0x0001, TxId{1, 2, 3}, {}, std::nullopt, false);
        for (int i = 0; i < count; ++i) {
            SocketAddress a{
                IpAddress::v4({127, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)}), 0};
            auto fd = net::open_bound_udp(a, false);
            if (!fd) throw std::runtime_error("cannot bind a source on " + a.to_string());
            sockets_.push_back(std::move(*fd));
        }
    }

    std::size_t size() const { return sockets_.size(); }

    // Sends n requests, each from the next source in turn; returns how many left.
    std::uint64_t send(std::size_t n) {
        std::uint64_t sent = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int fd = sockets_[next_].get();
            next_ = (next_ + 1) % sockets_.size();
            sent += ::sendto(fd, binding_.data(), binding_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to_),
                             to_length_) > 0;
        }
        return sent;
    }

    // Reads the answers waiting on every source; returns how many came in all.
    std::uint64_t answered() {
        std::uint8_t buffer[512];
        for (const auto& s : sockets_)
            while (::recv(s.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++answered_;
        return answered_;
    }

private:
    std::vector<net::UniqueFd> sockets_;
    sockaddr_storage to_{};
    socklen_t to_length_ = 0;
    Bytes binding_;
    std::size_t next_ = 0;
    std::uint64_t answered_ = 0;
};

}  // namespace vemo::relay::test
