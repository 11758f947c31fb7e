#pragma once
// What supervised mode takes from the process environment: the few VEMO_ variables the calling
// app hands over, read as raw bytes before the options are checked.
#include <optional>
#include <string>

namespace vemo {

struct SupervisedEnv {
    std::optional<std::string> turn_secret;
    std::optional<std::string> room_seal;
    std::optional<std::string> local_test;
    std::optional<std::string> socks_proxy;
    std::optional<std::string> control_ca_file;
    bool unknown_setting = false;  // another VEMO_ variable is set
};

// Reads "NAME=VALUE" entries as raw bytes, in order. Throws SetupError when VEMO_ROOM_SEAL,
// VEMO_LOCAL_TEST or VEMO_TURN_SECRET holds bytes that are not UTF-8.
SupervisedEnv collect_supervised_env(const char* const* envp);

}  // namespace vemo
