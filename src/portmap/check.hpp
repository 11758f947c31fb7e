#pragma once
#include <string>
#include <vector>

namespace vemo {

// "vemo-node portmap ...": the port-mapping check. Returns the process exit status.
int run_portmap_check(const std::vector<std::string>& args);

}  // namespace vemo
