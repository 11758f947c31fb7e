/*
 * Turns mapper errors and mapping reasons into what supervised mode reports: mapping_reason_word
 * looks a reason's code up in a fixed table, and is_refusal and mapping_reason_for sort a
 * PortMapError by its kind, looking into a NoneGranted error's per-method failures so that one
 * refusal among them makes the whole error a refusal.
 */
#include "service/portmap_thread/mapping_events.hpp"

#include <algorithm>
#include <array>

namespace vemo::portmap {

std::string_view mapping_reason_word(MappingReason reason) {
    static constexpr std::array<std::string_view, 13> words{
        "no-gateway",        "vpn",        "wrong-interface",  "no-answer",     "refused", "failed",
        "carrier-grade-nat", "double-nat", "unusable-address", "too-few-ports", "record",  "expired",
        "cancelled"};
    const auto index = static_cast<std::size_t>(reason);
    // Codes index the table in enum order, so Refused (4) gives "refused"; a value past the 13
    // words falls back to "failed" instead of reading beyond the array.
    return index < words.size() ? words[index] : "failed";
}

bool is_refusal(const PortMapError& error) {
    switch (error.kind) {
        case PortMapErrorKind::Refused:
        case PortMapErrorKind::PermanentOnly:
        case PortMapErrorKind::NotThisRelays: return true;
        case PortMapErrorKind::NoneGranted:
            return std::any_of(error.failures.begin(), error.failures.end(),
                               [](const MethodFailure& f) { return is_refusal(f.error); });
        default: return false;
    }
}

MappingReason mapping_reason_for(const PortMapError& error) {
    switch (error.kind) {
        case PortMapErrorKind::Refused:
        case PortMapErrorKind::PermanentOnly:
        case PortMapErrorKind::NotThisRelays: return MappingReason::Refused;
        case PortMapErrorKind::NoAnswer:
        case PortMapErrorKind::NoWanService: return MappingReason::NoAnswer;
        // NoneGranted with no refusing method reads as NoAnswer, whatever its failures were.
        case PortMapErrorKind::NoneGranted: return is_refusal(error) ? MappingReason::Refused : MappingReason::NoAnswer;
        case PortMapErrorKind::NoGateway: return MappingReason::NoGateway;
        default: return MappingReason::Failed;
    }
}

}  // namespace vemo::portmap
