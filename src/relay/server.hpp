#pragma once
// The in-process STUN/TURN server: one value built from a TurnServerConfig, which opens every
// socket, then driven step by step by poll_once on one thread of its own. Nothing here locks;
// whoever owns the server reads its counters between steps.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "relay/config.hpp"
#include "relay/counters.hpp"
#include "relay/poller.hpp"
#include "relay/stream_transport.hpp"
#include "relay/turn_clock.hpp"

namespace vemo::relay {

// What the server reads from outside; tests replace any of it.
struct TurnServerEnv {
    TurnClock* clock = nullptr;                                                     // the system clocks when null
    RandomSource random;                                                            // the OS entropy source when empty
    std::function<Result<std::unique_ptr<Poller>, std::error_code>()> make_poller;  // epoll when empty
    // Called between binding an allocation's client socket and connecting it, so a test can
    // put another client's datagram in that window.
    std::function<void()> after_client_socket_bind;
};

// A stream listener whose accepted sockets are wrapped before the TURN framing sees them: the
// relay program's TLS listener. The in-process relays have none.
struct TlsListener {
    SocketAddress address;
    // Wraps one accepted socket; nullptr refuses the connection (it is closed).
    std::function<std::unique_ptr<StreamTransport>(UniqueFd)> wrap;
};

// Why construction failed: one of the fixed configuration messages, or the operating
// system's error (with the step that met it).
struct TurnStartError {
    std::string message;
    std::error_code os_error;

    std::string text() const;
};

class TurnServer {
public:
    static Result<std::unique_ptr<TurnServer>, TurnStartError> create(TurnServerConfig config, TurnServerEnv env = {},
                                                                      std::optional<TlsListener> tls = std::nullopt);
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    // Waits once for readiness (at most the timeout, which is kept below one second) and
    // handles everything ready. Fails only when the readiness wait fails.
    Result<void, std::error_code> poll_once(std::chrono::nanoseconds timeout);

    const TurnServerConfig& config() const;
    std::size_t allocation_count() const;  // expired ones not yet removed included
    std::size_t connection_count() const;
    TurnCounters counters() const;
    // UNIX seconds of the last allocation made by a client from outside.
    std::optional<std::uint64_t> last_external_allocation() const;
    // Local relay ports of live allocations, ascending.
    std::vector<std::uint16_t> used_local_ports() const;
    // Where the listeners are bound (a listen port of 0 resolved).
    SocketAddress udp_address() const;
    SocketAddress tcp_address() const;
    std::optional<SocketAddress> tls_address() const;

    // Replaces the bridged peers' aliases and drops at once every permission and channel
    // whose peer is neither a new alias nor the relay address. False (and nothing changed)
    // when the set is not acceptable: a server that does not bridge, more than 8 aliases, or
    // one outside 127.64.0.0/10 or equal to the relay address.
    bool set_peer_aliases(const std::set<Ipv4Octets>& aliases);

    struct State;

private:
    explicit TurnServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vemo::relay
