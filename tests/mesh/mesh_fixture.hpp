#pragma once
// Shared by the mesh's socket tests: nodes made of an identity, a peer table and relay ports,
// loopback aliases that no other run uses, and a runner for coroutines on one io_context.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <random>

#include "common/clock.hpp"
#include "link/advert.hpp"
#include "link/identity.hpp"
#include "service/mesh/mesh_state.hpp"

namespace vemo::mesh::test {

namespace asio = boost::asio;

inline link::NodeIdentity random_identity() {
    Bytes secret(32);
    if (!os_random(secret)) throw std::runtime_error("no randomness");
    return link::derive_identity(secret).value();
}

// A random alias in 127.64.0.0/10, so concurrent runs do not collide on the bridge ports.
inline Ipv4Octets random_alias() {
    std::random_device r;
    return {127, static_cast<std::uint8_t>(64 + r() % 64), static_cast<std::uint8_t>(r() % 256),
            static_cast<std::uint8_t>(1 + r() % 254)};
}

struct TestNode {
    std::shared_ptr<const link::NodeIdentity> identity = std::make_shared<link::NodeIdentity>(random_identity());
    std::shared_ptr<MeshState> state = [this] {
        auto s = std::make_shared<MeshState>();
        s->identity = identity;
        s->peer_table = std::make_shared<PeerTable>();
        s->active_relay_ports = std::make_shared<relay::ActiveRelayPorts>();
        s->connected_peers = std::make_shared<std::atomic<std::uint64_t>>(0);
        s->own_alias = random_alias();
        return s;
    }();
    const std::string& key() const { return identity->public_key_hex(); }

    // This node's peer advert (the address is only carried, never dialled, in these tests).
    link::PeerAdvert advert(std::uint64_t now = now_unix()) const {
        auto address = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3745);
        return link::build_peer_advert(*identity, address, std::nullopt, now).value();
    }
    void knows(const TestNode& other, std::optional<std::uint64_t> expiration = std::nullopt) {
        auto a = other.advert();
        if (expiration) a.expiration = *expiration;
        (**state->peer_table->write())[other.key()] = a;
    }
};

// A pair where `low` dials and `high` accepts.
inline std::pair<TestNode, TestNode> ordered_nodes() {
    TestNode a, b;
    if (a.key() > b.key()) std::swap(a, b);
    return {std::move(a), std::move(b)};
}

// Runs the coroutine to completion on the io_context (bounded by `limit`); fails on a throw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out = std::move(value);
        io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("the task did not finish in time");
    return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> task,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<int> {
        co_await std::move(t);
        co_return 0;
    };
    run(io, wrapped(std::move(task)), limit);
}

}  // namespace vemo::mesh::test
