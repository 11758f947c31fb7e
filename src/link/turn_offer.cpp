/*
 * Builds the public TURN offer's content and tags, and validates an offer before it is published.
 * check_turn_offer ties the offer together: the credentials URL must be a canonical https endpoint
 * on a public domain. Every TURN URL must then name that same host, and the optional note must be
 * short, valid UTF-8 without control characters. check_https_link applies a stricter
 * canonical-link rule to the privacy tag.
 */
#include "link/turn_offer.hpp"

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "link/relay_set.hpp"

namespace vemo::link {
namespace {

// No character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view text) {
    // This works on UTF-8 bytes. U+0080 to U+009F encode as 0xC2 followed by 0x80 to 0x9F, so
    // checking the second byte for at most 0x9F is enough once is_valid_utf8 has passed, which
    // check_turn_offer tests first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    }
    return false;
}

// The accepted shape is scheme, host, an optional :port, and an optional single query. For
// example, "turns:turn.example.com:5349?transport=tcp" passes for host turn.example.com.
LinkStatus check_turn_url(std::string_view url, std::string_view host) {
    if (url.size() > max_offer_text) return LinkError::TooLarge;
    bool secure = url.starts_with("turns:");
    if (!secure && !url.starts_with("turn:")) return LinkError::Invalid;
    std::string_view rest = url.substr(secure ? 6 : 5);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        // UDP transport is allowed only with plain turn:, and the whole query must be exactly one
        // of these strings.
        if (!(query == "transport=tcp" || (!secure && query == "transport=udp"))) return LinkError::Invalid;
        rest = rest.substr(0, q);
    }
    // A trailing colon with an empty or other port, such as "turn:h:" or "turn:h:80", is Invalid.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = rest.substr(colon + 1);
        if (port != "443" && port != "3478" && port != "5349") return LinkError::Invalid;
        rest = rest.substr(0, colon);
    }
    // The host must match the credentials host, ignoring ASCII case.
    if (!iequals_ascii(rest, host)) return LinkError::Invalid;
    return {};
}

}  // namespace

std::string turn_offer_content(const TurnOffer& offer) {
    ordered_json content;
    // Nothing is validated here; callers run check_turn_offer first.
    content["credentials"] = offer.credentials;
    content["urls"] = offer.urls;
    if (offer.note) content["note"] = *offer.note;
    return write_json(content);
}

LinkResult<Tags> build_turn_offer_tags(OfferStatus status, const std::optional<std::string>& region,
                                       const std::optional<std::string>& privacy, std::uint64_t created_at) {
    // The expiration is created_at + 7200, saturating, so a very large created_at cannot wrap.
    Tags tags = {{"d", "vemo-turn"},
                 {"v", "1"},
                 {"status", status == OfferStatus::Open ? "open" : "withdrawn"},
                 {"auth", "public"},
                 {"expiration", std::to_string(saturating_add(created_at, turn_offer_lifetime))}};
    if (region) {
        // The region must be exactly two upper-case letters: "DE" passes, "de" or "DEU" fails.
        if (region->size() != 2 ||
            !std::all_of(region->begin(), region->end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return LinkError::Invalid;
        tags.push_back({"g", *region});
    }
    if (privacy) {
        if (!check_https_link(*privacy)) return LinkError::Invalid;
        tags.push_back({"privacy", *privacy});
    }
    return tags;
}

LinkStatus check_turn_offer(const TurnOffer& offer) {
    if (offer.credentials.size() > max_offer_text) return LinkError::TooLarge;
    auto url = parse_url(offer.credentials);
    // Requiring href to equal the input means the credentials URL must already be in canonical
    // form.
    if (!url || url->href != offer.credentials || url->scheme != "https" || url->has_credentials() || url->port ||
        url->query || url->fragment || url->path != "/v1/public/credentials" || url->host_kind != HostKind::Domain)
        return LinkError::Invalid;
    auto labels = split(url->host, '.');
    // The host needs at least two well-formed labels and a top-level label that is neither all
    // digits nor reserved.
    if (labels.size() < 2 || check_host_labels(labels) || is_reserved_tld(labels.back())) return LinkError::Invalid;
    if (offer.urls.empty() || offer.urls.size() > max_offer_urls) return LinkError::TooLarge;
    for (const auto& turn : offer.urls)
        if (auto ok = check_turn_url(turn, url->host); !ok) return ok.error();
    if (offer.note &&
        (offer.note->size() > max_offer_note || !is_valid_utf8(*offer.note) || has_control_character(*offer.note)))
        return LinkError::TooLarge;
    return {};
}

bool check_https_link(std::string_view text) {
    if (text.size() > max_offer_text || !text.starts_with("https://")) return false;
    std::string_view rest = text.substr(8);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    auto labels = split(rest.substr(0, slash), '.');
    if (labels.size() < 2) return false;
    for (auto label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            label.starts_with("xn--"))
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    std::string_view last = labels.back();
    // Labels are already lower-case ASCII here, so the last one must begin with a letter and must
    // not be a special-use name.
    if (!(last[0] >= 'a' && last[0] <= 'z') || is_reserved_name(last)) return false;
    std::string_view path = rest.substr(slash);
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '/'))
            return false;
    // Empty and dot segments are refused, and the final parse must reproduce the text exactly, so
    // only canonical links pass.
    if (path.find("//") != std::string_view::npos) return false;
    for (auto segment : split(path, '/'))
        if (segment == "." || segment == "..") return false;
    auto url = parse_url(text);
    return url && url->href == text;
}

}  // namespace vemo::link
