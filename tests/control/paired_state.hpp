#pragma once
// The owner API's shared state as a node right after a start holds it: one paired app, a grant
// of that pairing, nothing answered on the control channel yet.
#include <cstdint>
#include <memory>
#include <string>

#include "service/owner_api/service_state.hpp"

namespace vemo::test {

struct PairedState {
    std::shared_ptr<ServiceState> state;
    std::string grant_token;  // for "/v1/credentials"
};

// Ready, with one TURN URL, the app's key paired; the grant made at `now`.
PairedState paired_state(const std::string& app_key, std::uint64_t now);

}  // namespace vemo::test
