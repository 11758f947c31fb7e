#include "helpers.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vemo::link::test_support {

std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = dir + "/node";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace vemo::link::test_support
