#pragma once
// The two services' top-level tasks, run on the runtime by the entry.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "service/entry.hpp"
#include "service/environment.hpp"
#include "service/runtime.hpp"
#include "service/supervised/emitter.hpp"
#include "service/supervised/stdin_watch.hpp"

namespace vemo {

// The standard service, configured from the VEMO_ variables of env. Completes after a stop
// signal; throws SetupError or another error when it cannot start or run.
asio::awaitable<void> start_service(Runtime& runtime, WebAssets assets, Environment env);

// Supervised mode with the options after "supervised", reporting through the emitter and
// stopping when the standard-input watch says the supervisor has gone.
asio::awaitable<void> run_supervised(Runtime& runtime, std::vector<std::string> options, SupervisedEnv env,
                                     SupervisorEmitter emitter, std::shared_ptr<StdinWatch> stdin_watch);

}  // namespace vemo
