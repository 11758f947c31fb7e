/*
 * Answers one STUN request at a time and returns the reply built in the single builder_, so a
 * reply's bytes last only until the next request. handle first admits the request, either from the
 * allocation's own budget for authenticated upkeep or from the shared RequestLimit, and returns no
 * reply when neither admits it. Binding is then answered with no credentials. Every other method
 * must pass the username, realm, credential expiry, message integrity and nonce checks before it
 * is dispatched. The Allocate, Refresh, CreatePermission and ChannelBind handlers apply the
 * turn_rules functions to the allocation and start the success response that success_reply
 * finishes.
 */
#include "relay/requests.hpp"

#include <algorithm>

#include "common/turn_credential.hpp"
#include "common/utf8.hpp"
#include "relay/peer_policy.hpp"
#include "relay/turn_rules.hpp"

namespace vemo::relay {

// Holds references to handle's arguments, and integrity_key views the digest local to handle, so a
// Request is valid only during that call.
struct TurnRequests::Request {
    const ClientKey& key;
    const SocketAddress& client;
    const StunMessage& message;
    ByteView integrity_key;
    MonoTime now;
};

TurnRequests::TurnRequests(const TurnServerConfig& config, TurnClock& clock, Allocations& allocations,
                           const NonceKey& nonce_key, RequestLimit limiter)
    : config_(config), clock_(clock), allocations_(allocations), nonce_key_(nonce_key), limiter_(std::move(limiter)) {}

TurnReply TurnRequests::error_reply(const SocketAddress& client, const StunMessage& m, int code,
                                    std::optional<ByteView> integrity_key, std::span<const std::uint16_t> unknown) {
    // A fresh nonce is made only for 401 and 438, the two answers after which the client retries
    // with new credentials or a new nonce.
    std::string nonce;
    if (code == stun_error::unauthorised || code == stun_error::stale_nonce)
        nonce = make_nonce(unix_seconds(clock_.wall()), client.ip, config_.realm, nonce_key_);
    ErrorResponse r;
    r.method = m.method;
    r.transaction_id = m.transaction_id;
    r.code = code;
    r.realm = config_.realm;
    r.nonce = nonce;
    r.unknown = unknown;
    r.key = integrity_key;
    return {build_error_response(builder_, r)};
}

TurnReply TurnRequests::error_reply(const Request& q, int code) {
    return error_reply(q.client, q.message, code, q.integrity_key);
}

// The success response started in the builder, finished.
TurnReply TurnRequests::success_reply(const Request& q) { return {builder_.finish(q.integrity_key)}; }

TurnReply TurnRequests::allocate_success(const Request& q, const TurnAllocation& a) {
    builder_.start(stun_method::allocate, false, q.message.transaction_id);
    builder_.append_xor_address(stun_attr::xor_relayed_address, a.advertised_relayed);
    builder_.append_xor_address(stun_attr::xor_mapped_address, q.client);
    // Reports the time left, rounded up to whole seconds and clamped to
    // 1..longest_allocation_lifetime; an allocation already at or past its expiry reports 1. With
    // 599.2 s left the answer is 600.
    std::uint64_t left = q.now >= a.expiry ? 1 : ceil_seconds(a.expiry - q.now);
    builder_.append_u32(stun_attr::lifetime,
                        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                            left, 1, static_cast<std::uint64_t>(longest_allocation_lifetime.count()))));
    builder_.append_attribute(stun_attr::software, std::string_view("vemo-turn"));
    return success_reply(q);
}

TurnReply TurnRequests::handle_allocate(const Request& q, std::string_view username, std::uint64_t credential_expiry) {
    // A live allocation asked for again with the same transaction id is a retransmission and gets
    // the same success answer; a different id gets 437. A dead one is removed so that a new one
    // can take its key.
    if (TurnAllocation* existing = allocations_.find(q.key)) {
        if (!is_live(*existing, q.now)) {
            allocations_.remove(q.key, q.now);
        } else if (existing->transaction_id == q.message.transaction_id) {
            return allocate_success(q, *existing);
        } else {
            return error_reply(q, stun_error::allocation_mismatch);
        }
    }
    if (auto checked = check_allocate_request(q.message, config_.relay_ip.family); !checked)
        return error_reply(q, checked.error());
    // The limits are checked before create, which can still return null, answered with 508.
    if (allocations_.size() >= config_.max_allocations ||
        allocations_.count_user(username) >= config_.max_allocations_per_user)
        return error_reply(q, stun_error::allocation_quota_reached);

    std::chrono::nanoseconds lifetime = allocation_lifetime(q.message, credential_expiry, clock_.wall());
    TurnAllocation* a = allocations_.create(q.key, username, q.message.transaction_id, q.now + lifetime, q.now);
    if (!a) return error_reply(q, stun_error::insufficient_capacity);
    // The key is kept so that later upkeep can be verified in handle before any shared token is
    // spent.
    std::copy(q.integrity_key.begin(), q.integrity_key.end(), a->integrity_key.begin());
    if (client_is_external(config_, q.client.ip)) last_external_allocation_ = unix_seconds(clock_.wall());
    return allocate_success(q, *a);
}

TurnReply TurnRequests::handle_refresh(const Request& q, TurnAllocation& a) {
    auto grant = refresh_grant(q.message, a.local_relayed.ip.family, a.username, clock_.wall());
    if (!grant) return error_reply(q, grant.error());
    a.expiry = q.now + grant->lifetime;
    builder_.start(stun_method::refresh, false, q.message.transaction_id);
    builder_.append_u32(stun_attr::lifetime, grant->seconds);
    TurnReply reply = success_reply(q);
    // A granted lifetime of 0 asks the caller to remove the allocation after the reply is sent, so
    // the success answer still goes out.
    reply.remove_allocation = grant->seconds == 0;
    return reply;
}

TurnReply TurnRequests::handle_create_permission(const Request& q, TurnAllocation& a) {
    if (auto done = create_permissions(q.message, allocations_.policy(), a.permissions, q.now); !done)
        return error_reply(q, done.error());
    builder_.start(stun_method::create_permission, false, q.message.transaction_id);
    return success_reply(q);
}

TurnReply TurnRequests::handle_channel_bind(const Request& q, TurnAllocation& a) {
    if (auto done = bind_channel(q.message, allocations_.policy(), a.permissions, a.channels, q.now); !done)
        return error_reply(q, done.error());
    builder_.start(stun_method::channel_bind, false, q.message.transaction_id);
    return success_reply(q);
}

namespace {

// The requests that keep an allocation, and so the calls through it, going.
bool is_upkeep(std::uint16_t method) {
    return method == stun_method::refresh || method == stun_method::create_permission ||
           method == stun_method::channel_bind;
}

}  // namespace

TurnReply TurnRequests::handle(const ClientKey& key, const SocketAddress& client, const StunMessage& m, MonoTime now) {
    // Upkeep on a live allocation's own 5-tuple that carries the allocation's own credentials is
    // paid from that allocation's budget, so that strangers who empty the shared bucket cannot
    // starve the calls already running. Anything else goes to the shared bucket: a request that
    // fails the allocation's key (spoofed from its address, say) never touches its budget, and a
    // client past its own budget may still be served from the shared one.
    const bool upkeep = is_upkeep(m.method);
    TurnAllocation* a = upkeep ? allocations_.find(key) : nullptr;
    // The && chain short-circuits, so the allocation's budget is charged only after its integrity
    // key verifies.
    const bool own_upkeep = a && is_live(*a, now) && verify_message_integrity(m, a->integrity_key) &&
                            a->request_budget.admit(now);
    // An empty TurnReply means the request is dropped unanswered.
    if (!own_upkeep && !limiter_.admit(client.ip, now)) return {};

    // Binding needs no credentials, but it has already been counted against the rate limit.
    if (m.method == stun_method::binding) {
        builder_.start(stun_method::binding, false, m.transaction_id);
        builder_.append_xor_address(stun_attr::xor_mapped_address, client);
        return {builder_.finish(std::nullopt)};
    }

    auto unauthorised = [&] { return error_reply(client, m, stun_error::unauthorised, std::nullopt); };
    auto username_value = find_attribute(m, stun_attr::username);
    if (!username_value) return unauthorised();
    std::string_view username = as_text(*username_value);
    if (!is_valid_utf8(username)) return unauthorised();
    auto realm = find_attribute(m, stun_attr::realm);
    if (!realm || as_text(*realm) != config_.realm) return unauthorised();
    auto expiry = username_expiry(username);
    // A username with no readable expiry, or one whose expiry is at or before the current
    // wall-clock second, gets 401.
    if (!expiry || unix_seconds(clock_.wall()) >= *expiry) return unauthorised();
    std::string password = turn_password(as_bytes(config_.secret), username);
    Md5Digest integrity_key = long_term_key(username, config_.realm, password);
    // The key is derived from the shared secret and the username, and integrity is checked before
    // the nonce, so that a 438 answer is signed with that key.
    if (!verify_message_integrity(m, integrity_key)) return unauthorised();

    Request q{key, client, m, ByteView(integrity_key), now};
    auto nonce = find_nonce(m);
    if (!nonce || !check_nonce(*nonce, client.ip, config_.realm, nonce_key_, unix_seconds(clock_.wall())))
        return error_reply(q, stun_error::stale_nonce);

    // For upkeep, a was already looked up before admission.
    if (!upkeep) a = allocations_.find(key);
    // An allocation on this key made with another username gets 441.
    if (a && a->username != username) return error_reply(q, stun_error::wrong_credentials);

    auto unknown = unknown_attributes(m);
    // The unrecognised attribute types are sent back in the 420 answer.
    if (!unknown.empty()) return error_reply(client, m, stun_error::unknown_attribute, q.integrity_key, unknown);

    switch (m.method) {
        case stun_method::allocate: return handle_allocate(q, username, *expiry);
        case stun_method::refresh:
        case stun_method::create_permission:
        case stun_method::channel_bind:
            // Upkeep needs a live allocation on this key; without one the answer is 437.
            if (!a || !is_live(*a, now)) {
                // An expired allocation goes before the answer, which then leaves from the listener.
                allocations_.remove(key, now);
                return error_reply(q, stun_error::allocation_mismatch);
            }
            if (m.method == stun_method::refresh) return handle_refresh(q, *a);
            if (m.method == stun_method::create_permission) return handle_create_permission(q, *a);
            return handle_channel_bind(q, *a);
        // Any other request method gets 400.
        default: return error_reply(q, stun_error::bad_request);
    }
}

}  // namespace vemo::relay
