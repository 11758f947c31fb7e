/*
 * Builds, signs and checks profile adverts and maps a peer's key to a loopback alias. Each builder
 * signs an event and then runs the same checks a receiver applies, so a built advert is returned
 * only if it would also be accepted. The standard and peer checks share check_expiration, but they
 * differ on the rest. The standard check wants exactly one tag and content with exactly its two
 * fields. The peer check wants one unique expiration tag among any tags and ignores content fields
 * it does not read.
 */
#include "link/advert.hpp"

#include <arpa/inet.h>

#include "common/crypto.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"

namespace vemo::link {
namespace {

// Saturating, so a huge now cannot wrap: now 1000 gives "1600".
Tags expiration_tags(std::uint64_t now) {
    return {{"expiration", std::to_string(saturating_add(now, advert_lifetime))}};
}

// The expiration rules both adverts share; `tag_value` is the one expiration tag's value.
LinkResult<std::uint64_t> check_expiration(std::string_view tag_value, std::uint64_t created_at, std::uint64_t now) {
    auto expiration = parse_plus_decimal(tag_value);
    if (!expiration) return LinkError::Expiration;
    // The expiration must lie in the future, at most advert_lifetime after created_at, and at most
    // advert_lifetime + 60 after now, which allows 60 s of clock skew. Example: created_at 1000
    // and now 1010 accept 1600, refuse 1601 (past created_at + 600), and at now 1600 the advert
    // has expired.
    if (!(now < *expiration) || *expiration > saturating_add(created_at, advert_lifetime) ||
        *expiration > saturating_add(now, advert_lifetime + 60))
        return LinkError::Expiration;
    return *expiration;
}

// A null pointer (missing field) gives false, as does any non-integer such as 1.0 or "1".
bool is_json_one(const json* v) { return v && v->is_number_integer() && as_u64(*v) == 1u; }

LinkStatus check_standard_advert(const Event& e, std::uint64_t now) {
    // created_at may be at most 60 s ahead of now.
    if (e.kind != kind_profile_advert || e.created_at > saturating_add(now, 60) ||
        e.content.size() > max_advert_content || e.tags.size() != 1)
        return LinkError::Invalid;
    if (auto v = verify_event(e); !v) return v.error();
    const Tag& tag = e.tags[0];
    if (tag.size() != 2 || tag[0] != "expiration") return LinkError::Invalid;
    if (auto exp = check_expiration(tag[1], e.created_at, now); !exp) return exp.error();
    auto content = parse_json(e.content);
    if (!content) return LinkError::Encoding;
    // Any third field, or a missing one, is refused as Encoding.
    if (!content->is_object() || content->size() != 2 || !is_json_one(find_field(*content, "v")) ||
        find_field(*content, "profile") == nullptr || *find_field(*content, "profile") != "vemo-standard-v1")
        return LinkError::Encoding;
    return {};
}

}  // namespace

std::optional<SocketAddress> parse_socket_address_v6(std::string_view text) {
    if (text.empty() || text[0] != '[') return std::nullopt;
    auto parsed = SocketAddress::parse_scoped(text);
    if (!parsed || !parsed->ip.is_v6()) return std::nullopt;
    return parsed;
}

LinkResult<StandardAdvert> build_standard_advert(const NodeIdentity& identity, std::uint64_t now,
                                                 const RandomSource& random) {
    auto event = sign_event(identity, kind_profile_advert, expiration_tags(now),
                            R"({"profile":"vemo-standard-v1","v":1})", now, random);
    if (!event) return event.error();
    if (auto check = check_standard_advert(*event, now); !check) return check.error();
    // No check is needed here because check_standard_advert has already required tags[0] to be
    // ["expiration", value] and parsed that value.
    std::uint64_t expiration = *parse_plus_decimal(event->tags[0][1]);
    return StandardAdvert{std::move(*event), expiration};
}

LinkResult<PeerAdvert> build_peer_advert(const NodeIdentity& identity, const SocketAddress& address,
                                         const std::optional<std::string>& name, std::uint64_t now,
                                         const RandomSource& random) {
    json content = {{"address", address.to_string()}, {"profile", "vemo-peer-v1"}, {"v", 1}};
    if (name) {
        // The name is checked before signing, so a bad name fails as Invalid without a signature
        // being made.
        if (!is_dns_name(*name)) return LinkError::Invalid;
        content["name"] = *name;
    }
    auto event = sign_event(identity, kind_profile_advert, expiration_tags(now), write_json(content), now, random);
    if (!event) return event.error();
    // The node's own advert goes through the receiver's checks, so a wrong address, port or
    // expiration fails here.
    return parse_peer_advert(std::move(*event), now);
}

LinkResult<PeerAdvert> parse_peer_advert(Event event, std::uint64_t now) {
    // Unlike the standard advert, any number of tags is allowed; only "expiration" must resolve to
    // a single value.
    if (event.kind != kind_profile_advert || event.created_at > saturating_add(now, 60) ||
        event.content.size() > max_advert_content)
        return LinkError::Invalid;
    if (auto v = verify_event(event); !v) return v.error();
    auto tag = unique_tag_value(event.tags, "expiration");
    if (!tag) return tag.error();
    auto expiration = check_expiration(*tag, event.created_at, now);
    if (!expiration) return expiration.error();
    auto content = parse_json(event.content);
    if (!content) return LinkError::Encoding;
    const json* profile = find_field(*content, "profile");
    if (!is_json_one(find_field(*content, "v")) || !profile || *profile != "vemo-peer-v1") return LinkError::Encoding;
    std::optional<std::string> name;
    if (const json* n = find_field(*content, "name")) {
        // A name that is present but not a string, or not a DNS name, refuses the whole advert
        // rather than being dropped.
        if (!n->is_string() || !is_dns_name(n->get_ref<const std::string&>())) return LinkError::Invalid;
        name = n->get<std::string>();
    }
    const json* address_text = find_field(*content, "address");
    if (!address_text || !address_text->is_string()) return LinkError::Invalid;
    auto address = parse_socket_address_v6(address_text->get_ref<const std::string&>());
    // Masking the low bit accepts first bytes 0xfc and 0xfd, which is fc00::/7. The port must be
    // peer_link_port, and the flow information and scope must be zero.
    if (!address || (address->ip.bytes[0] & 0xfe) != 0xfc || address->port != peer_link_port ||
        address->flow_info != 0 || address->scope_id != 0)
        return LinkError::Invalid;
    // The alias comes from the signed pubkey, not from anything in the content.
    auto alias = peer_alias_ipv4(event.pubkey);
    if (!alias) return alias.error();
    return PeerAdvert{std::move(event), std::move(name), *expiration, *address, *alias};
}

LinkResult<Ipv4Octets> peer_alias_ipv4(std::string_view key_hex) {
    auto key = decode_hex32(key_hex);
    if (!key) return key.error();
    auto h = sha256(*key);
    return Ipv4Octets{127, static_cast<std::uint8_t>((h[0] & 0x3f) | 0x40), h[1], h[2]};
}

}  // namespace vemo::link
