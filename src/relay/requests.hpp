#pragma once
// The STUN requests of the TURN server: the request rate limit, Binding, the long-term
// credential check with the stateless nonce, and the TURN methods (Allocate, Refresh,
// CreatePermission, ChannelBind). Each request gets its reply back for the loop to send; the
// allocations are asked for, never their sockets touched. The rules themselves are in
// turn_rules.
#include <cstdint>
#include <optional>

#include "relay/allocations.hpp"
#include "relay/nonce.hpp"
#include "relay/request_limit.hpp"
#include "relay/turn_clock.hpp"
#include "relay/wire.hpp"

namespace vemo::relay {

// What the server answers a request: a reply (empty: none), and whether the client's allocation
// goes once it is sent.
struct TurnReply {
    ByteView message;
    bool remove_allocation = false;
};

class TurnRequests {
public:
    TurnRequests(const TurnServerConfig& config, TurnClock& clock, Allocations& allocations, const NonceKey& nonce_key,
                 RequestLimit limiter);

    // One request from the client of `key` at `client`; the reply's bytes stay valid until the
    // next request.
    TurnReply handle(const ClientKey& key, const SocketAddress& client, const StunMessage& request, MonoTime now);

    // UNIX seconds of the last allocation made by a client from outside.
    std::optional<std::uint64_t> last_external_allocation() const { return last_external_allocation_; }

private:
    struct Request;
    TurnReply error_reply(const SocketAddress& client, const StunMessage& m, int code,
                          std::optional<ByteView> integrity_key, std::span<const std::uint16_t> unknown = {});
    TurnReply error_reply(const Request& q, int code);
    TurnReply success_reply(const Request& q);
    TurnReply allocate_success(const Request& q, const TurnAllocation& a);
    TurnReply handle_allocate(const Request& q, std::string_view username, std::uint64_t credential_expiry);
    TurnReply handle_refresh(const Request& q, TurnAllocation& a);
    TurnReply handle_create_permission(const Request& q, TurnAllocation& a);
    TurnReply handle_channel_bind(const Request& q, TurnAllocation& a);

    const TurnServerConfig& config_;
    TurnClock& clock_;
    Allocations& allocations_;
    NonceKey nonce_key_;
    RequestLimit limiter_;
    StunMessageBuilder builder_;
    std::optional<std::uint64_t> last_external_allocation_;
};

}  // namespace vemo::relay
