// Every message from a client arrives in handle_datagram: acceptance, the request rate limit,
// Binding, the long-term credential check with the stateless nonce, and the TURN methods. The
// answer goes back to the loop, which sends it; the rules themselves are in turn_rules.cpp.
#include <algorithm>

#include "common/turn_credential.hpp"
#include "common/utf8.hpp"
#include "relay/server_state.hpp"
#include "relay/turn_rules.hpp"

namespace vemo::relay {
namespace {

struct Request {
    const ClientKey& key;
    const SocketAddress& client;
    const StunMessage& message;
    ByteView integrity_key;
};

TurnReply error_reply(State& s, const SocketAddress& client, const StunMessage& m, int code,
                      std::optional<ByteView> integrity_key, std::span<const std::uint16_t> unknown = {}) {
    std::string nonce;
    if (code == stun_error::unauthorised || code == stun_error::stale_nonce)
        nonce = make_nonce(unix_seconds(s.clock->wall()), client.ip, s.config.realm, s.nonce_key);
    ErrorResponse r;
    r.method = m.method;
    r.transaction_id = m.transaction_id;
    r.code = code;
    r.realm = s.config.realm;
    r.nonce = nonce;
    r.unknown = unknown;
    r.key = integrity_key;
    return {build_error_response(s.builder, r)};
}

TurnReply error_reply(State& s, const Request& q, int code) {
    return error_reply(s, q.client, q.message, code, q.integrity_key);
}

// The success response started in the builder, finished.
TurnReply success_reply(State& s, const Request& q) { return {s.builder.finish(q.integrity_key)}; }

TurnReply allocate_success(State& s, const Request& q, const TurnAllocation& a) {
    s.builder.start(stun_method::allocate, false, q.message.transaction_id);
    s.builder.append_xor_address(stun_attr::xor_relayed_address, a.advertised_relayed);
    s.builder.append_xor_address(stun_attr::xor_mapped_address, q.client);
    std::uint64_t left = s.now >= a.expiry ? 1 : ceil_seconds(a.expiry - s.now);
    s.builder.append_u32(stun_attr::lifetime,
                         static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                             left, 1, static_cast<std::uint64_t>(longest_allocation_lifetime.count()))));
    s.builder.append_attribute(stun_attr::software, std::string_view("vemo-turn"));
    return success_reply(s, q);
}

// A UDP socket on relay_ip and the next free relay port; the error says why there is none.
Result<UniqueFd, std::string_view> bind_relay_socket(State& s) {
    SocketAddress address;
    address.ip = s.config.relay_ip;
    auto try_port = [&](std::uint16_t port) -> std::optional<Result<UniqueFd, std::string_view>> {
        address.port = port;
        auto fd = open_bound_udp(address, false);
        if (fd) return Result<UniqueFd, std::string_view>(std::move(*fd));
        if (fd.error() == std::errc::address_in_use) return std::nullopt;
        return Result<UniqueFd, std::string_view>(in_place_error, "relay socket could not be bound");
    };
    if (const auto& mappings = s.config.relay_port_mappings) {
        for (std::size_t tries = 0; tries < mappings->size(); ++tries) {
            std::uint16_t port = (*mappings)[s.mapping_cursor].local;
            s.mapping_cursor = (s.mapping_cursor + 1) % mappings->size();
            if (s.used_local_ports.contains(port)) continue;
            if (auto r = try_port(port)) return std::move(*r);
        }
        return Result<UniqueFd, std::string_view>(in_place_error, "relay port mappings exhausted");
    }
    if (const auto& range = s.config.relay_port_range) {
        std::uint32_t count = std::uint32_t{range->last} - range->first + 1;
        for (std::uint32_t tries = 0; tries < count; ++tries) {
            auto port = static_cast<std::uint16_t>(s.range_cursor);
            s.range_cursor = s.range_cursor >= range->last ? range->first : s.range_cursor + 1;
            if (s.used_local_ports.contains(port)) continue;
            if (auto r = try_port(port)) return std::move(*r);
        }
        return Result<UniqueFd, std::string_view>(in_place_error, "relay port range exhausted");
    }
    auto r = try_port(0);
    if (!r) return Result<UniqueFd, std::string_view>(in_place_error, "relay port unavailable");
    return std::move(*r);
}

// A socket of the listener's own address and port connected to the client, so the client's
// datagrams arrive there and its answers leave from there. IPv4 UDP clients on a concrete
// IPv4 listener only.
UniqueFd open_client_socket(State& s, const ClientKey& key, std::uint64_t token) {
    if (key.kind != ClientKey::Kind::Udp || !key.udp.ip.is_v4() || !s.udp_bound.ip.is_v4() ||
        s.udp_bound.ip.is_unspecified())
        return {};
    // Two sockets connected to the same client would split its datagrams between them.
    close_client_socket_of(s, key);
    auto fd = open_bound_udp(s.udp_bound, true);
    if (!fd) return {};
    if (s.env.after_client_socket_bind) s.env.after_client_socket_bind();
    if (net::connect_to(fd->get(), key.udp)) return {};
    if (s.poller->add(fd->get(), token | client_socket_bit)) return {};
    return std::move(*fd);
}

std::size_t count_user_allocations(const State& s, std::string_view username) {
    return static_cast<std::size_t>(std::count_if(s.allocations.begin(), s.allocations.end(),
                                                  [&](const auto& e) { return e.second->username == username; }));
}

TurnReply handle_allocate(State& s, const Request& q, std::string_view username, std::uint64_t credential_expiry) {
    if (TurnAllocation* existing = s.find_allocation(q.key)) {
        if (!is_live(*existing, s.now)) {
            remove_allocation(s, q.key);
        } else if (existing->transaction_id == q.message.transaction_id) {
            return allocate_success(s, q, *existing);
        } else {
            return error_reply(s, q, stun_error::allocation_mismatch);
        }
    }
    if (auto checked = check_allocate_request(q.message, s.config.relay_ip.family); !checked)
        return error_reply(s, q, checked.error());
    if (s.allocations.size() >= s.config.max_allocations ||
        count_user_allocations(s, username) >= s.config.max_allocations_per_user)
        return error_reply(s, q, stun_error::allocation_quota_reached);

    auto socket = bind_relay_socket(s);
    if (!socket) return error_reply(s, q, stun_error::insufficient_capacity);
    std::uint64_t token = s.slab.insert(q.key);
    auto bound = local_address(socket->get());
    if (!bound || s.poller->add(socket->get(), token)) {
        s.slab.remove(token);
        return error_reply(s, q, stun_error::insufficient_capacity);
    }

    auto a = std::make_unique<TurnAllocation>();
    a->key = q.key;
    a->username = std::string(username);
    a->transaction_id = q.message.transaction_id;
    a->local_relayed = *bound;
    a->advertised_relayed = *bound;
    if (s.config.advertised_ip) a->advertised_relayed.ip = *s.config.advertised_ip;
    if (const auto& mappings = s.config.relay_port_mappings) {
        for (const auto& m : *mappings)
            if (m.local == bound->port) a->advertised_relayed.port = m.public_port;
    }

    std::chrono::nanoseconds lifetime = allocation_lifetime(q.message, credential_expiry, s.clock->wall());
    a->client_socket = open_client_socket(s, q.key, token);
    if (a->client_socket) a->client_address = q.key.udp;
    a->relay_socket = std::move(*socket);
    a->expiry = s.now + lifetime;
    a->budget = ByteBudget::full(s.config.allocation_bytes_per_second, s.now);
    a->slab_token = token;
    s.used_local_ports.insert(a->local_relayed.port);
    s.used_public_ports.insert(a->advertised_relayed.port);
    s.public_to_local[a->advertised_relayed.port] = a->local_relayed.port;
    s.local_to_public[a->local_relayed.port] = a->advertised_relayed.port;
    TurnAllocation& stored = *a;
    s.allocations.emplace(q.key, std::move(a));

    if (client_is_external(s.config, q.client.ip)) s.last_external_allocation = unix_seconds(s.clock->wall());
    return allocate_success(s, q, stored);
}

TurnReply handle_refresh(State& s, const Request& q, TurnAllocation& a) {
    auto grant = refresh_grant(q.message, a.local_relayed.ip.family, a.username, s.clock->wall());
    if (!grant) return error_reply(s, q, grant.error());
    a.expiry = s.now + grant->lifetime;
    s.builder.start(stun_method::refresh, false, q.message.transaction_id);
    s.builder.append_u32(stun_attr::lifetime, grant->seconds);
    TurnReply reply = success_reply(s, q);
    reply.remove_allocation = grant->seconds == 0;
    return reply;
}

TurnReply handle_create_permission(State& s, const Request& q, TurnAllocation& a) {
    if (auto done = create_permissions(q.message, s.policy(), a.permissions, s.now); !done)
        return error_reply(s, q, done.error());
    s.builder.start(stun_method::create_permission, false, q.message.transaction_id);
    return success_reply(s, q);
}

TurnReply handle_channel_bind(State& s, const Request& q, TurnAllocation& a) {
    if (auto done = bind_channel(q.message, s.policy(), a.permissions, a.channels, s.now); !done)
        return error_reply(s, q, done.error());
    s.builder.start(stun_method::channel_bind, false, q.message.transaction_id);
    return success_reply(s, q);
}

}  // namespace

TurnReply handle_datagram(State& s, const ClientKey& key, const SocketAddress& client, ByteView bytes) {
    Accepted accepted = accept_message(bytes);
    if (std::holds_alternative<Ignored>(accepted)) return {};
    if (auto* frame = std::get_if<ChannelDataFrame>(&accepted)) {
        relay_channel_data(s, key, *frame);
        return {};
    }
    const StunMessage& m = std::get<StunMessage>(accepted);

    if (m.cls != StunClass::Request) {
        if (m.cls == StunClass::Indication && m.method == stun_method::send) relay_send_indication(s, key, m);
        return {};
    }
    if (!s.limiter.admit(client.ip, s.now)) return {};

    if (m.method == stun_method::binding) {
        s.builder.start(stun_method::binding, false, m.transaction_id);
        s.builder.append_xor_address(stun_attr::xor_mapped_address, client);
        return {s.builder.finish(std::nullopt)};
    }

    auto unauthorised = [&] { return error_reply(s, client, m, stun_error::unauthorised, std::nullopt); };
    auto username_value = find_attribute(m, stun_attr::username);
    if (!username_value) return unauthorised();
    std::string_view username = as_text(*username_value);
    if (!is_valid_utf8(username)) return unauthorised();
    auto realm = find_attribute(m, stun_attr::realm);
    if (!realm || as_text(*realm) != s.config.realm) return unauthorised();
    auto expiry = username_expiry(username);
    if (!expiry || unix_seconds(s.clock->wall()) >= *expiry) return unauthorised();
    std::string password = turn_password(as_bytes(s.config.secret), username);
    Md5Digest integrity_key = long_term_key(username, s.config.realm, password);
    if (!verify_message_integrity(m, integrity_key)) return unauthorised();

    Request q{key, client, m, ByteView(integrity_key)};
    auto nonce = find_nonce(m);
    if (!nonce || !check_nonce(*nonce, client.ip, s.config.realm, s.nonce_key, unix_seconds(s.clock->wall())))
        return error_reply(s, q, stun_error::stale_nonce);

    TurnAllocation* a = s.find_allocation(key);
    if (a && a->username != username) return error_reply(s, q, stun_error::wrong_credentials);

    auto unknown = unknown_attributes(m);
    if (!unknown.empty()) return error_reply(s, client, m, stun_error::unknown_attribute, q.integrity_key, unknown);

    switch (m.method) {
        case stun_method::allocate: return handle_allocate(s, q, username, *expiry);
        case stun_method::refresh:
        case stun_method::create_permission:
        case stun_method::channel_bind:
            if (!a || !is_live(*a, s.now)) {
                // An expired allocation goes before the answer, which then leaves from the listener.
                remove_allocation(s, key);
                return error_reply(s, q, stun_error::allocation_mismatch);
            }
            if (m.method == stun_method::refresh) return handle_refresh(s, q, *a);
            if (m.method == stun_method::create_permission) return handle_create_permission(s, q, *a);
            return handle_channel_bind(s, q, *a);
        default: return error_reply(s, q, stun_error::bad_request);
    }
}

}  // namespace vemo::relay
