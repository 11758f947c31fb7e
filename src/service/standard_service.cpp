#include <stdexcept>

#include "service/service.hpp"

namespace vemo {

asio::awaitable<void> start_service(Runtime&, WebAssets) {
    // The standard service is not built yet; it must never look as if it had started.
    throw std::runtime_error("the standard service is not available in this build");
    co_return;
}

}  // namespace vemo
