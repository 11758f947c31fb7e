#include "common/errors.hpp"
#include "service/service.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

asio::awaitable<void> run_supervised(Runtime&, std::vector<std::string> arguments, SupervisedEnv env) {
    read_supervised_options(arguments, env);
    throw setup_error("supervised mode is not available in this build");
    co_return;
}

}  // namespace vemo
