#pragma once
// The public TURN offer: an addressable kind 31478 event ("d" = "vemo-turn") whose content
// tells callers where to get public TURN credentials and which TURN URLs to use.
//   content (open):      {"credentials":"https://host/v1/public/credentials","urls":[...],"note":"..."}
//   content (withdrawn): {}
//   tags: d, v "1", status, auth "public", expiration created_at + 7200, optional g, privacy
#include <optional>
#include <vector>

#include "link/event.hpp"

namespace vemo::link {

inline constexpr std::uint64_t turn_offer_lifetime = 7200;
inline constexpr std::size_t max_offer_urls = 4;
inline constexpr std::size_t max_offer_text = 256;
inline constexpr std::size_t max_offer_note = 140;
inline constexpr std::string_view withdrawn_offer_content = "{}";

struct TurnOffer {
    std::string credentials;
    std::vector<std::string> urls;
    std::optional<std::string> note;

    bool operator==(const TurnOffer&) const = default;
};

enum class OfferStatus { Open, Withdrawn };

// Keys in the fixed order credentials, urls, note (only when present).
std::string turn_offer_content(const TurnOffer& offer);

// Invalid when a given region (two letters A-Z) or privacy link (check_https_link) is bad.
LinkResult<Tags> build_turn_offer_tags(OfferStatus status, const std::optional<std::string>& region,
                                       const std::optional<std::string>& privacy, std::uint64_t created_at);

// TooLarge or Invalid, see the rules in turn_offer.cpp.
LinkStatus check_turn_offer(const TurnOffer& offer);

// An https link on a public DNS name with a plain path, already in canonical form.
bool check_https_link(std::string_view text);

}  // namespace vemo::link
