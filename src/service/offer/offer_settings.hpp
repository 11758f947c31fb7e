#pragma once
// The public advert's settings, as the standard service's configuration reader fills them from
// VEMO_PUBLIC, VEMO_PUBLIC_RELAYS, VEMO_PUBLIC_REGION, VEMO_PUBLIC_NOTE and
// VEMO_PUBLIC_PRIVACY_URL.
#include <optional>
#include <string>
#include <vector>

namespace vemo::offer {

struct PublicAdvertSettings {
    bool enabled = false;
    std::vector<std::string> relays;  // canonical, sorted; empty when none are configured
    std::optional<std::string> region;
    std::optional<std::string> note;
    std::optional<std::string> privacy_url;
};

}  // namespace vemo::offer
