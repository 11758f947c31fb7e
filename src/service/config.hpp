#pragma once
// The standard service's settings, read once from the VEMO_ environment variables at start.
// A refused setting throws: SetupError when its message is for the operator, a plain
// std::runtime_error otherwise (the entry then prints only the generic stop text).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/config.hpp"
#include "common/address.hpp"
#include "link/identity.hpp"
#include "service/control/client_config.hpp"
#include "service/environment.hpp"
#include "service/mesh/node_settings.hpp"
#include "service/offer/offer_settings.hpp"
#include "service/turn_settings.hpp"

namespace vemo {

// The app's join-link base when VEMO_GALLIVON_URL is unset.
inline constexpr const char* default_app_link_base = "https://gallivon.app/j/";
inline constexpr const char* default_state_file = "/data/pairings.json";

struct ControlTransportSettings {
    bool local_test = false;
    std::optional<std::string> socks_proxy;
    std::optional<std::string> control_ca_file;
};

struct ServiceConfig {
    std::string turn_secret;
    RoomSeal room_seal = RoomSeal::Auto;
    std::optional<mesh::PrivateNodeSettings> private_node;  // set: the private-node profile
    std::string owner_url;
    std::string app_link_base;
    std::string owner_keys;
    std::string state_file;
    AccessConfig access;
    TurnSettings turn;                          // standard profile
    offer::PublicAdvertSettings public_advert;  // standard profile
    std::optional<control::ControlClientConfig> control;
    std::shared_ptr<const link::NodeIdentity> identity;  // standard profile
    bool local_test = false;
};

// Every setting of the standard service but the HTTP listen address, in reading order.
// tls_files_exist tells whether the relay's TLS files are there.
ServiceConfig read_service_config(const Environment& env, bool tls_files_exist);

// The relay's public advert settings; throws SetupError.
offer::PublicAdvertSettings read_public_advert_settings(const Environment& env, const std::string& node_key_hex,
                                                        bool local_test);

// VEMO_HTTP_BIND and VEMO_HTTP_PORT, which must name a loopback address.
SocketAddress read_http_listen(const Environment& env);

}  // namespace vemo
