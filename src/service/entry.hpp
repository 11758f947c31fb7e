#pragma once
// The front door of vemo-node: picks the run mode, builds the runtime, runs the service and
// turns the first error that reaches it into one stop text and one exit status.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "service/web_assets.hpp"

namespace vemo {

// What supervised mode takes from the environment.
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

enum class RunMode { Standard, Supervised };

struct StopReport {
    std::string text;  // one line, without its newline; empty for a normal end
    int status = 0;
};

// The stop text and exit status for how a service run ended (nullptr: success).
StopReport stop_report(RunMode mode, std::exception_ptr error);

// Ignores SIGPIPE, restores the default SIGCHLD, and opens /dev/null on any of the descriptors
// 0, 1 and 2 that is closed.
void prepare_process();

// Runs the standard service, or supervised mode when argv[1] is "supervised". Returns only
// after a successful run; every failure writes its stop text and ends the process.
void run_service_main(const WebAssets& assets, int argc, char** argv, char** envp);

}  // namespace vemo
