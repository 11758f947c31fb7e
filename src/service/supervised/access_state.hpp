#pragma once
// The access store of a supervised node: one owner, the supervising app, paired by
// construction under an id derived from the TURN secret and the app's key. Loads the state
// file and rewrites it only when it holds anything but that one pairing.
#include <cstdint>
#include <string>
#include <string_view>

#include "access/store.hpp"
#include "common/result.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

namespace supervised_msg {
inline constexpr std::string_view state_file_failed = "the state file could not be read or saved";
}

// Where the access head's endpoints point: nothing ever connects there.
inline constexpr std::string_view supervised_placeholder_url = "https://supervised.vemo.invalid";

struct SupervisedAccess {
    AccessStore store;
    std::string pairing_id;
};

// URL-safe unpadded base64 of HMAC-SHA256(secret, "vemo-supervised-pairing-v1:" + key hex).
std::string supervised_pairing_id(std::string_view turn_secret, std::string_view pairing_key);

// Reads and may write the state file: run it where a disk wait costs nothing (the blocking
// pool). The SetupError sentence on failure.
Result<SupervisedAccess, std::string_view> supervised_state(const SupervisedOptions& options, std::string_view endpoint,
                                                            std::uint64_t now);

}  // namespace vemo
