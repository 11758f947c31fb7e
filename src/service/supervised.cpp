#include "common/errors.hpp"
#include "service/service.hpp"

namespace vemo {

asio::awaitable<void> run_supervised(Runtime&, std::vector<std::string>, SupervisedEnv) {
    throw setup_error("supervised mode is not available in this build");
    co_return;
}

}  // namespace vemo
