// Every message from a client arrives in handle_datagram: acceptance, the request rate limit,
// Binding, the long-term credential check with the stateless nonce, and the TURN methods.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/big_endian.hpp"
#include "common/turn_credential.hpp"
#include "common/utf8.hpp"
#include "relay/server_state.hpp"

namespace vemo::relay {
namespace {

using namespace std::chrono_literals;

constexpr auto default_allocation_lifetime = 600s;
constexpr auto max_allocation_lifetime = 3600s;
constexpr auto permission_lifetime = 300s;
constexpr auto channel_lifetime = 600s;

// Whole seconds, rounded up, of a non-negative span.
std::uint64_t ceil_seconds(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>((d.count() + 999999999) / 1000000000);
}

// Time left on a credential that expires at `expiry` UNIX seconds; nullopt when it is too far
// ahead to shorten any lifetime.
std::optional<std::chrono::nanoseconds> credential_left(std::uint64_t expiry, WallTime wall) {
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    if (now_ns < 0) now_ns = 0;
    std::uint64_t now_s = static_cast<std::uint64_t>(now_ns / 1000000000);
    if (expiry > now_s + 2 * 3600) return std::nullopt;
    std::int64_t left = static_cast<std::int64_t>(expiry) * 1000000000 - now_ns;
    return std::chrono::nanoseconds(std::max<std::int64_t>(left, 0));
}

struct Request {
    const ClientKey& key;
    const SocketAddress& client;
    const StunMessage& message;
    ByteView integrity_key;
};

void send_error(State& s, const ClientKey& key, const SocketAddress& client, const StunMessage& m, int code,
                std::optional<ByteView> integrity_key, std::span<const std::uint16_t> unknown = {}) {
    std::string nonce;
    if (code == 401 || code == 438)
        nonce = make_nonce(unix_seconds(s.clock->wall()), client.ip, s.config.realm, s.nonce_key);
    ErrorResponse r;
    r.method = m.method;
    r.transaction_id = m.transaction_id;
    r.code = code;
    r.realm = s.config.realm;
    r.nonce = nonce;
    r.unknown = unknown;
    r.key = integrity_key;
    send_to_client(s, key, build_error_response(s.builder, r), false);
}

void send_error(State& s, const Request& q, int code) {
    send_error(s, q.key, q.client, q.message, code, q.integrity_key);
}

void send_success(State& s, const Request& q) {
    send_to_client(s, q.key, s.builder.finish(q.integrity_key), false);
}


void send_allocate_success(State& s, const Request& q, const TurnAllocation& a) {
    s.builder.start(stun_method::allocate, false, q.message.transaction_id);
    s.builder.append_xor_address(stun_attr::xor_relayed_address, a.advertised_relayed);
    s.builder.append_xor_address(stun_attr::xor_mapped_address, q.client);
    std::uint64_t left = s.now >= a.expiry ? 1 : ceil_seconds(a.expiry - s.now);
    s.builder.append_u32(stun_attr::lifetime, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(left, 1, 3600)));
    s.builder.append_attribute(stun_attr::software, std::string_view("vemo-turn"));
    send_success(s, q);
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
    auto fd = open_bound_udp(s.udp_bound, true);
    if (!fd) return {};
    if (s.env.after_client_socket_bind) s.env.after_client_socket_bind();
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(key.udp, ss);
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
    if (s.poller->add(fd->get(), token | client_socket_bit)) return {};
    return std::move(*fd);
}

std::size_t count_user_allocations(const State& s, std::string_view username) {
    return static_cast<std::size_t>(std::count_if(s.allocations.begin(), s.allocations.end(),
                                                  [&](const auto& e) { return e.second->username == username; }));
}

void handle_allocate(State& s, const Request& q, std::string_view username, std::uint64_t credential_expiry) {
    if (TurnAllocation* existing = s.find_allocation(q.key)) {
        if (!is_live(*existing, s.now)) {
            remove_allocation(s, q.key);
        } else if (existing->transaction_id == q.message.transaction_id) {
            return send_allocate_success(s, q, *existing);
        } else {
            return send_error(s, q, 437);
        }
    }
    auto transport = find_attribute(q.message, stun_attr::requested_transport);
    if (!transport || transport->size() != 4) return send_error(s, q, 400);
    if ((*transport)[0] != 17) return send_error(s, q, 442);
    IpAddress::Family family = IpAddress::Family::V4;
    if (auto f = find_attribute(q.message, stun_attr::requested_address_family)) {
        if (f->size() != 4 || ((*f)[0] != 0x01 && (*f)[0] != 0x02)) return send_error(s, q, 400);
        family = (*f)[0] == 0x01 ? IpAddress::Family::V4 : IpAddress::Family::V6;
    }
    if (family != s.config.relay_ip.family) return send_error(s, q, 440);
    if (s.allocations.size() >= s.config.max_allocations ||
        count_user_allocations(s, username) >= s.config.max_allocations_per_user)
        return send_error(s, q, 486);

    auto socket = bind_relay_socket(s);
    if (!socket) return send_error(s, q, 508);
    std::uint64_t token = s.slab.insert(q.key);
    auto bound = local_address(socket->get());
    if (!bound || s.poller->add(socket->get(), token)) {
        s.slab.remove(token);
        return send_error(s, q, 508);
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

    std::chrono::nanoseconds lifetime = default_allocation_lifetime;
    if (auto requested = find_lifetime(q.message))
        lifetime = std::chrono::seconds(std::clamp<std::uint32_t>(*requested, 600, 3600));
    if (auto left = credential_left(credential_expiry, s.clock->wall()); left && *left < lifetime)
        lifetime = *left;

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
    send_allocate_success(s, q, stored);
}

void handle_refresh(State& s, const Request& q, TurnAllocation& a) {
    if (auto f = find_attribute(q.message, stun_attr::requested_address_family)) {
        if (f->size() != 4) return send_error(s, q, 400);
        bool v4 = a.local_relayed.ip.is_v4();
        if (((*f)[0] == 0x01) != v4) return send_error(s, q, 443);
    }
    std::chrono::nanoseconds t = default_allocation_lifetime;
    if (auto v = find_attribute(q.message, stun_attr::lifetime)) {
        if (v->size() != 4) return send_error(s, q, 400);
        t = std::chrono::seconds(std::min<std::uint32_t>(read_u32_be(v->data()), 3600));
    }
    bool capped = false;
    if (auto expiry = username_expiry(a.username)) {
        auto left = credential_left(*expiry, s.clock->wall());
        if (left && *left < t) {
            t = *left;
            capped = true;
        }
    }
    a.expiry = s.now + t;
    std::uint64_t seconds = capped ? ceil_seconds(t) : static_cast<std::uint64_t>(t.count() / 1000000000);
    s.builder.start(stun_method::refresh, false, q.message.transaction_id);
    s.builder.append_u32(stun_attr::lifetime, static_cast<std::uint32_t>(seconds));
    send_success(s, q);
    if (seconds == 0) remove_allocation(s, q.key);
}

void install_permission(TurnAllocation& a, const IpAddress& ip, MonoTime now) {
    for (auto& p : a.permissions) {
        if (p.ip == ip) {
            p.expiry = now + permission_lifetime;
            return;
        }
    }
    a.permissions.push_back({ip, now + permission_lifetime});
}

void handle_create_permission(State& s, const Request& q, TurnAllocation& a) {
    std::vector<IpAddress> listed;
    AttributeIter it(stun_body(q.message));
    while (auto attr = it.next()) {
        if (attr->type != stun_attr::xor_peer_address) continue;
        auto peer = decode_xor_address(attr->value, q.message.transaction_id);
        if (!peer) return send_error(s, q, 400);
        if (peer->ip.family != s.config.relay_ip.family) return send_error(s, q, 443);
        if (!peer_allowed(s.policy(), *peer)) return send_error(s, q, 403);
        if (std::find(listed.begin(), listed.end(), peer->ip) == listed.end()) listed.push_back(peer->ip);
    }
    if (listed.empty()) return send_error(s, q, 400);
    std::erase_if(a.permissions, [&](const TurnPermission& p) { return p.expiry <= s.now; });
    std::size_t fresh = static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [&](const IpAddress& ip) {
        return !has_live_permission(a, ip, s.now);
    }));
    if (a.permissions.size() + fresh > max_permissions) return send_error(s, q, 508);
    for (const auto& ip : listed) install_permission(a, ip, s.now);
    s.builder.start(stun_method::create_permission, false, q.message.transaction_id);
    send_success(s, q);
}

void handle_channel_bind(State& s, const Request& q, TurnAllocation& a) {
    auto number_value = find_attribute(q.message, stun_attr::channel_number);
    if (!number_value || number_value->size() != 4) return send_error(s, q, 400);
    auto peer_value = find_attribute(q.message, stun_attr::xor_peer_address);
    if (!peer_value) return send_error(s, q, 400);
    auto peer = decode_xor_address(*peer_value, q.message.transaction_id);
    if (!peer) return send_error(s, q, 400);
    auto number = read_u16_be(number_value->data());
    if (number < 0x4000 || number > 0x4FFF) return send_error(s, q, 400);
    if (peer->ip.family != s.config.relay_ip.family) return send_error(s, q, 443);
    if (!peer_allowed(s.policy(), *peer)) return send_error(s, q, 403);

    std::erase_if(a.permissions, [&](const TurnPermission& p) { return p.expiry <= s.now; });
    std::erase_if(a.channels, [&](const ChannelBinding& c) { return c.expiry <= s.now; });
    ChannelBinding* existing = nullptr;
    for (auto& c : a.channels) {
        if (c.number == number && !(c.peer == *peer)) return send_error(s, q, 400);
        if (c.number != number && c.peer == *peer) return send_error(s, q, 400);
        if (c.number == number) existing = &c;
    }
    if (!existing && a.channels.size() >= max_channels) return send_error(s, q, 508);
    if (!has_live_permission(a, peer->ip, s.now) && a.permissions.size() >= max_permissions)
        return send_error(s, q, 508);
    if (existing)
        existing->expiry = s.now + channel_lifetime;
    else
        a.channels.push_back({number, *peer, s.now + channel_lifetime});
    install_permission(a, peer->ip, s.now);
    s.builder.start(stun_method::channel_bind, false, q.message.transaction_id);
    send_success(s, q);
}

}  // namespace

void handle_datagram(State& s, const ClientKey& key, const SocketAddress& client, ByteView bytes) {
    Accepted accepted = accept_message(bytes);
    if (std::holds_alternative<Ignored>(accepted)) return;
    if (auto* frame = std::get_if<ChannelDataFrame>(&accepted)) return relay_channel_data(s, key, *frame);
    const StunMessage& m = std::get<StunMessage>(accepted);

    if (m.cls != StunClass::Request) {
        if (m.cls == StunClass::Indication && m.method == stun_method::send) relay_send_indication(s, key, m);
        return;
    }
    if (!take_request_token(s.limiter, s.now)) return;

    if (m.method == stun_method::binding) {
        s.builder.start(stun_method::binding, false, m.transaction_id);
        s.builder.append_xor_address(stun_attr::xor_mapped_address, client);
        send_to_client(s, key, s.builder.finish(std::nullopt), false);
        return;
    }

    auto unauthorised = [&] { send_error(s, key, client, m, 401, std::nullopt); };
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
        return send_error(s, q, 438);

    TurnAllocation* a = s.find_allocation(key);
    if (a && a->username != username) return send_error(s, q, 441);

    auto unknown = unknown_attributes(m);
    if (!unknown.empty()) return send_error(s, key, client, m, 420, q.integrity_key, unknown);

    switch (m.method) {
        case stun_method::allocate:
            return handle_allocate(s, q, username, *expiry);
        case stun_method::refresh:
        case stun_method::create_permission:
        case stun_method::channel_bind:
            if (!a || !is_live(*a, s.now)) {
                remove_allocation(s, key);
                return send_error(s, q, 437);
            }
            if (m.method == stun_method::refresh) return handle_refresh(s, q, *a);
            if (m.method == stun_method::create_permission) return handle_create_permission(s, q, *a);
            return handle_channel_bind(s, q, *a);
        default:
            return send_error(s, q, 400);
    }
}

}  // namespace vemo::relay
