/*
 * Scans the raw environment once, keeping the five VEMO_ variables supervised mode knows and
 * flagging any other VEMO_ name. A later entry of the same name replaces an earlier one.
 */
#include "service/supervised/environment.hpp"

#include <string_view>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace vemo {

SupervisedEnv collect_supervised_env(const char* const* envp) {
    SupervisedEnv env;
    for (; envp && *envp; ++envp) {
        std::string_view entry = *envp;
        // An entry with no '=' is taken whole as the name with an empty value: "VEMO_X" gives name
        // "VEMO_X", value "".
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
        bool vemo_name = name.size() >= 5 && name.substr(0, 5) == "VEMO_";
        // Names that are not UTF-8 are skipped, but with a VEMO_ prefix they still flag an unknown
        // setting.
        if (!is_valid_utf8(name)) {
            if (vemo_name) env.unknown_setting = true;
            continue;
        }
        auto text_or_refuse = [&](std::optional<std::string>& field, const char* message) {
            if (!is_valid_utf8(value)) throw setup_error(message);
            field = std::string(value);
        };
        // The proxy and CA file are dropped rather than refused when not UTF-8, which also clears
        // an earlier valid entry of that name.
        auto text_or_unset = [&](std::optional<std::string>& field) {
            if (is_valid_utf8(value))
                field = std::string(value);
            else
                field.reset();
        };
        if (name == "VEMO_ROOM_SEAL")
            text_or_refuse(env.room_seal, "VEMO_ROOM_SEAL must be unset or required in supervised mode");
        else if (name == "VEMO_LOCAL_TEST")
            text_or_refuse(env.local_test, "VEMO_LOCAL_TEST must be unset or true");
        else if (name == "VEMO_TURN_SECRET")
            text_or_refuse(env.turn_secret, "VEMO_TURN_SECRET must contain at least 32 bytes");
        else if (name == "VEMO_SOCKS_PROXY")
            text_or_unset(env.socks_proxy);
        else if (name == "VEMO_CONTROL_CA_FILE")
            text_or_unset(env.control_ca_file);
        else if (vemo_name)
            env.unknown_setting = true;
    }
    return env;
}

}  // namespace vemo
