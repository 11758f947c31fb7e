/*
 * Turns the VEMO_ environment variables into a ServiceConfig, refusing a malformed value by
 * throwing before the service starts. read_service_config reads the secret and room-seal policy,
 * picks the profile from the peer bind address and peer interface, then builds an AccessConfig
 * from the owner URL, keys, state file and allowed origins. The private-node profile reads its
 * extra variables through read_private_node and returns early; the standard profile goes on to the
 * TURN settings, the node identity, the public advert and the control client. Refusals through
 * plain carry a fixed text, while setup_error carries an operator-facing message.
 */
#include "service/config.hpp"

#include <stdexcept>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "link/relay_set.hpp"
#include "link/turn_offer.hpp"

namespace vemo {
namespace {

// A refusal the operator only sees as the generic stop text.
[[noreturn]] void plain(const char* text) { throw std::runtime_error(text); }

bool is_loopback(const SocketAddress& a) { return a.ip.is_loopback(); }

// Accepts 1 to 16 bytes of ASCII letters, digits, '-', '.' and '_': "wg0" passes, while "", "eth
// 0" and any 17-byte name fail.
bool is_peer_interface(std::string_view name) {
    if (name.empty() || name.size() > 16) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// "https" with no user information, path "/" only, no query and no fragment.
bool is_plain_https_origin(const Url& u) {
    return u.scheme == "https" && !u.has_credentials() && u.path == "/" && !u.query && !u.fragment;
}

// bind and iface arrive already checked by read_service_config; everything else is read here. Each
// optional variable is checked only when set, and a bad value throws through plain.
mesh::PrivateNodeSettings read_private_node(const Environment& env, const std::string& secret,
                                            std::optional<SocketAddress> bind, std::optional<std::string> iface) {
    mesh::PrivateNodeSettings p;
    p.turn_secret = secret;
    p.peer_bind = bind;
    p.peer_interface = std::move(iface);
    p.peer_name = env.non_empty("VEMO_PEER_NAME");
    if (auto resolver = env.text("VEMO_PEER_RESOLVER")) {
        // A set resolver needs VEMO_PEER_ZONE as well, a loopback address with a nonzero port, and
        // a zone of at most 63 bytes for which "node." plus the zone is a DNS name.
        auto address = SocketAddress::parse_scoped(*resolver);
        if (!address) plain("Invalid private peer resolver");
        auto zone = env.text("VEMO_PEER_ZONE");
        if (!zone) plain("Missing private peer zone");
        if (!is_loopback(*address) || address->port == 0 || zone->size() > 63 || !link::is_dns_name("node." + *zone))
            plain("Private peer route is unavailable");
        p.resolver = mesh::PeerResolver{*address, *zone};
    }
    if (p.peer_name) {
        bool ok = link::is_dns_name(*p.peer_name);
        // With a resolver, the name must end in "." plus the zone and be longer than that suffix:
        // with zone "mesh.lan", "a.mesh.lan" passes and "mesh.lan" fails.
        if (ok && p.resolver) {
            std::string suffix = "." + p.resolver->zone;
            ok = p.peer_name->size() > suffix.size() &&
                 p.peer_name->compare(p.peer_name->size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        if (!ok) plain("Invalid private peer name");
    }
    if (auto relay_ip = env.text("VEMO_RELAY_IP")) {
        p.relay_ip = parse_ipv4(*relay_ip);
        if (!p.relay_ip) plain("Invalid relay address");
    }
    if (auto host = env.non_empty("VEMO_CLIENT_HOST")) {
        if (host->size() > 253) plain("Invalid client host");
        // The host is checked by parsing it as the authority of an http URL, so anything that
        // parses as credentials, a port, a path beyond "/", a query or a fragment refuses it, such
        // as "relay.example:80".
        auto url = parse_url("http://" + *host);
        if (!url) plain("Invalid client host");
        if (url->has_credentials() || url->port || url->path != "/" || url->query || url->fragment)
            plain("Invalid client host");
        p.client_host = *host;
    }
    if (auto port = env.text("VEMO_TURN_PORT")) {
        auto v = parse_plus_decimal(*port);
        // Values above 65535 and values below 1024 are refused with different texts: 70000 is no
        // port number, and 80 is a port this setting does not take.
        if (!v || *v > 65535) plain("Invalid client port number");
        if (*v < 1024) plain("Invalid client port");
        p.turn_port = static_cast<std::uint16_t>(*v);
    }
    // Only the exact text "true" enables local testing; "TRUE" or "1" leave it off.
    bool local_test = env.text("VEMO_LOCAL_TEST") == std::optional<std::string>("true");
    auto control =
        control::control_client_config(local_test, env.text("VEMO_SOCKS_PROXY"), env.text("VEMO_CONTROL_CA_FILE"));
    // The control client's own error message is thrown as a plain std::runtime_error, so the
    // operator sees only the generic stop text.
    if (!control) throw std::runtime_error(control.error().message);
    p.control = std::move(*control);
    // The relays must form a JSON array of strings; the strings are stored as given.
    if (auto relays = env.non_empty("VEMO_CONTROL_RELAYS")) {
        auto parsed = parse_json(*relays);
        if (!parsed || !parsed->is_array()) plain("Invalid control relays");
        for (const auto& item : *parsed) {
            if (!item.is_string()) plain("Invalid control relays");
            p.control_relays.push_back(item.get<std::string>());
        }
    }
    return p;
}

}  // namespace

// Each variable is read only when non-empty, so a set but empty value counts as unset. enabled
// comes from VEMO_PUBLIC alone and does not need relays here.
offer::PublicAdvertSettings read_public_advert_settings(const Environment& env, const std::string& node_key_hex,
                                                        bool local_test) {
    offer::PublicAdvertSettings s;
    s.enabled = env.text("VEMO_PUBLIC") == std::optional<std::string>("true");
    auto relays = env.non_empty("VEMO_PUBLIC_RELAYS");
    auto region = env.non_empty("VEMO_PUBLIC_REGION");
    auto note = env.non_empty("VEMO_PUBLIC_NOTE");
    auto privacy = env.non_empty("VEMO_PUBLIC_PRIVACY_URL");
    if (relays) {
        const char* message = "VEMO_PUBLIC_RELAYS must be a JSON array of one to four distinct wss:// relay URLs";
        auto parsed = parse_json(*relays);
        if (!parsed || !parsed->is_array()) throw setup_error(message);
        std::vector<std::string> urls;
        for (const auto& item : *parsed) {
            if (!item.is_string()) throw setup_error(message);
            urls.push_back(item.get<std::string>());
        }
        // Whether the list is acceptable, against the node's key and the local-test flag, is
        // decided by check_relay_set; its result replaces the raw strings.
        auto set = link::check_relay_set(node_key_hex, urls, local_test);
        if (!set) throw setup_error(message);
        s.relays = set->relays;
    }
    if (region) {
        auto upper = [](char ch) { return ch >= 'A' && ch <= 'Z'; };
        if (region->size() != 2 || !upper((*region)[0]) || !upper((*region)[1]))
            throw setup_error("VEMO_PUBLIC_REGION must be two uppercase letters, such as GB");
        s.region = region;
    }
    if (note) {
        // The limit counts bytes, not characters: 70 two-byte characters make 140 bytes and fit,
        // 71 do not.
        bool ok = note->size() <= 140;
        // Characters below U+0020, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80..C2 9F).
        for (std::size_t i = 0; ok && i < note->size(); ++i) {
            auto c = static_cast<unsigned char>((*note)[i]);
            if (c < 0x20 || c == 0x7f) ok = false;
            // Only a C2 lead byte followed by 80..9F is refused, so C2 A0 (U+00A0) passes.
            if (c == 0xc2 && i + 1 < note->size()) {
                auto d = static_cast<unsigned char>((*note)[i + 1]);
                if (d >= 0x80 && d <= 0x9f) ok = false;
            }
        }
        if (!ok) throw setup_error("VEMO_PUBLIC_NOTE must be at most 140 bytes with no control characters");
        s.note = note;
    }
    if (privacy) {
        if (!link::check_https_link(*privacy))
            throw setup_error(
                "VEMO_PUBLIC_PRIVACY_URL must be an https:// address on a DNS name, without port, query or fragment, "
                "at most 256 bytes");
        s.privacy_url = privacy;
    }
    return s;
}

// Later steps use what earlier ones stored: AccessConfig needs the secret, owner URL, keys and
// state file, and the TURN URLs need the endpoint that AccessConfig derived.
ServiceConfig read_service_config(const Environment& env, bool tls_files_exist) {
    ServiceConfig c;
    // The shared secret and the room-seal policy.
    auto secret = env.text("VEMO_TURN_SECRET");
    if (!secret) plain("VEMO_TURN_SECRET is not set");
    c.turn_secret = *secret;
    // Unset keeps RoomSeal::Auto; any value other than the three exact words throws.
    if (auto seal = env.raw("VEMO_ROOM_SEAL")) {
        if (*seal == "auto")
            c.room_seal = RoomSeal::Auto;
        else if (*seal == "required")
            c.room_seal = RoomSeal::Required;
        else if (*seal == "off")
            c.room_seal = RoomSeal::Off;
        else
            throw setup_error("VEMO_ROOM_SEAL must be auto, required or off");
    }
    // The profile: a peer bind address or a peer interface makes this a private node.
    std::optional<SocketAddress> peer_bind;
    if (auto bind = env.non_empty("VEMO_PEER_BIND")) {
        peer_bind = SocketAddress::parse_scoped(*bind);
        // The bind address must parse and be IPv6; an IPv4 address is refused.
        if (!peer_bind || !peer_bind->ip.is_v6()) plain("Invalid peer bind address");
    }
    std::optional<std::string> peer_interface = env.non_empty("VEMO_PEER_INTERFACE");
    if (peer_interface && !is_peer_interface(*peer_interface)) plain("Invalid peer interface");
    // Either a peer bind address or a peer interface alone is enough to select the private
    // profile.
    const bool private_profile = peer_bind || peer_interface;
    // The private node's own settings.
    if (private_profile) c.private_node = read_private_node(env, c.turn_secret, peer_bind, peer_interface);
    // Owner URL, app link base, owner keys and state file.
    if (private_profile) {
        // The check comes before the owner URL is read, so a private node with VEMO_PUBLIC=true
        // gets this message even when other settings are also wrong.
        if (env.text("VEMO_PUBLIC") == std::optional<std::string>("true"))
            throw setup_error(
                "VEMO_PUBLIC=true needs the standard profile. The private-node profile relays only over peer links, "
                "so it cannot offer public relaying");
        // A private node takes VEMO_OWNER_URL first and falls back to VEMO_PUBLIC_URL; the
        // standard profile below reads VEMO_PUBLIC_URL only.
        auto owner = env.first_set({"VEMO_OWNER_URL", "VEMO_PUBLIC_URL"});
        if (!owner) plain("VEMO_PUBLIC_URL is not set");
        c.owner_url = *owner;
    } else {
        auto owner = env.text("VEMO_PUBLIC_URL");
        if (!owner) plain("VEMO_PUBLIC_URL is not set");
        c.owner_url = *owner;
    }
    c.app_link_base = env.text("VEMO_GALLIVON_URL").value_or(default_app_link_base);
    auto keys = env.text("VEMO_OWNER_KEYS");
    if (!keys) plain("VEMO_OWNER_KEYS is not set");
    c.owner_keys = *keys;
    c.state_file = env.text("VEMO_STATE_FILE").value_or(default_state_file);
    // The access configuration built from them.
    auto access =
        AccessConfig::create(c.owner_url, c.app_link_base, c.owner_keys, as_bytes(c.turn_secret), c.state_file);
    if (!access) plain("Invalid Vemo configuration");
    c.access = std::move(*access);
    // create does not take the room-seal policy, so it is copied in after.
    c.access.room_seal = c.room_seal;
    // The browser origins allowed to call the owner API.
    if (auto origins = env.first_set({"VEMO_ALLOWED_ORIGINS", "VEMO_DASHBOARD_ORIGINS"})) {
        std::string_view rest = *origins;
        for (;;) {
            auto comma = rest.find(',');
            auto piece = rest.substr(0, comma);
            auto url = parse_url(piece);
            if (!url) plain("Invalid allowed origin");
            if (!is_plain_https_origin(*url)) plain("Invalid allowed origin");
            c.access.allowed_origins.insert(url->origin());
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A private node stops reading here: it derives and runs the rest itself.
    if (private_profile) {
        // A private node stores its audience key and a waiting_for_network status but no TURN
        // settings, identity pointer, advert or control client.
        auto identity = link::derive_identity(as_bytes(c.turn_secret));
        if (!identity) plain("Invalid node identity");
        c.access.audience = identity->public_key_hex();
        c.access.status = mesh::waiting_for_network;
        c.local_test = env.text("VEMO_LOCAL_TEST") == std::optional<std::string>("true");
        return c;
    }
    // The relay settings and the TURN URLs clients get.
    c.turn = read_turn_settings(env, tls_files_exist);
    auto endpoint = parse_url(c.access.endpoint);
    if (!endpoint || !endpoint->has_host()) plain("Invalid Vemo configuration");
    // The clients' TURN URLs use the host of the endpoint AccessConfig derived; an endpoint with
    // no host refuses the configuration.
    c.access.turn_urls = client_turn_urls(c.turn, endpoint->host);
    // The node identity, derived from the secret.
    auto identity = link::derive_identity(as_bytes(c.turn_secret));
    if (!identity) plain("Invalid node identity");
    c.identity = std::make_shared<const link::NodeIdentity>(std::move(*identity));
    // Public advert settings.
    c.local_test = env.text("VEMO_LOCAL_TEST") == std::optional<std::string>("true");
    c.public_advert = read_public_advert_settings(env, c.identity->public_key_hex(), c.local_test);
    // Public relaying, and the control client it publishes through.
    if (c.public_advert.relays.empty()) {
        c.access.public_relaying = c.public_advert.enabled;
    } else {
        auto control = control::control_client_config(c.local_test, env.text("VEMO_SOCKS_PROXY"),
                                                      env.text("VEMO_CONTROL_CA_FILE"));
        if (!control) throw std::runtime_error(control.error().message);
        c.control = std::move(*control);
        if (c.public_advert.enabled) {
            link::TurnOffer offer{c.access.endpoint + "/v1/public/credentials", c.access.turn_urls,
                                  c.public_advert.note};
            if (!link::check_turn_offer(offer))
                throw setup_error(
                    "A public advert needs VEMO_PUBLIC_URL to be an https DNS hostname without a port or path");
        }
        c.access.public_relaying = c.public_advert.enabled;
    }
    return c;
}

SocketAddress read_http_listen(const Environment& env) {
    std::string bind = env.text("VEMO_HTTP_BIND").value_or("127.0.0.1");
    std::string port = env.text("VEMO_HTTP_PORT").value_or("3744");
    auto address = SocketAddress::parse_scoped(bind + ":" + port);
    if (!address) plain("Invalid HTTP listen address");
    if (!is_loopback(*address)) plain("The control service must sit behind an HTTPS reverse proxy");
    return *address;
}

}  // namespace vemo
