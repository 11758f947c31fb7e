// vemo-node: "portmap" runs the port-mapping check; anything else runs a service.
#include <cstring>
#include <string>
#include <vector>

#include "portmap/check.hpp"
#include "service/entry.hpp"

extern char** environ;

int main(int argc, char** argv) {
    vemo::prepare_process();
    if (argc >= 2 && std::strcmp(argv[1], "portmap") == 0) {
        std::vector<std::string> args(argv + 2, argv + argc);
        return vemo::run_portmap_check(args);
    }
    vemo::run_service_main(vemo::embedded_web_assets(), argc, argv, environ);
    return 0;
}
