#pragma once
// What the offer tests read from a JavaScript relay's log: the offers it took and their status.
#include <string>
#include <vector>

#include "common/json.hpp"
#include "control/relay_harness.hpp"
#include "link/event.hpp"

namespace vemo::test {

// The offers a relay took (nostr-tools verified them), in order.
inline std::vector<json> taken_offers(const JsRelay& relay) {
    std::vector<json> out;
    for (auto& e : relay.events("event"))
        if (e.value("kind", 0) == link::kind_turn_offer && e.value("ok", false)) out.push_back(e);
    return out;
}

// The "status" tag of a logged offer; empty when it has none.
inline std::string status_of(const json& logged) {
    for (auto& t : logged["tags"])
        if (t[0] == "status") return t[1];
    return "";
}

}  // namespace vemo::test
