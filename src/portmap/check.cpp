#include "portmap/check.hpp"

#include <cstdio>

namespace vemo {

int run_portmap_check(const std::vector<std::string>&) {
    // Router port mapping is not built yet; say so rather than pretend a check ran.
    std::fputs("Port mapping is not available in this build.\n", stderr);
    return 1;
}

}  // namespace vemo
