/*
 * Builds a paired node state for control tests: a ready access config with one TURN URL, a store
 * holding one pairing for the app key, and a grant made through the control handler at `now`.
 */
#include "paired_state.hpp"

#include <gtest/gtest.h>

#include "access/store.hpp"

namespace vemo::test {

PairedState paired_state(const std::string& app_key, std::uint64_t now) {
    const std::string pairing_id(43, 'P');
    auto config = AccessConfig::create("https://node.example.com", "https://app.example.com/pair", std::string(64, 'e'),
                                       Bytes(32, 'k'), std::nullopt);
    EXPECT_TRUE(config);
    // On a failed config the test is marked failed and an empty result is returned, with a null
    // state and an empty grant token, so callers must check before use.
    if (!config) return {};
    config->ready = true;
    config->turn_urls = {"turn:203.0.113.5:3478?transport=udp"};
    AccessStore store(std::move(*config));
    store.insert_pairing(pairing_id, Pairing{pairing_id, app_key, now});
    PairedState out{std::make_shared<ServiceState>(std::move(store)), {}};
    auto grant = handle_control_request(*out.state, app_key, "/v1/grants",
                                        json{{"pairing", pairing_id}, {"scope", std::string(64, 'd')}}, now);
    EXPECT_TRUE(grant) << grant.error().message;
    // The token stays empty when the grant request fails, which callers can assert on.
    if (grant) out.grant_token = (*grant)["token"];
    return out;
}

}  // namespace vemo::test
