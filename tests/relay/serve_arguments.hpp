#pragma once
// The `vemo-turn serve` command line the relay program's tests start from.
#include <string>
#include <vector>

namespace vemo::relay::test {

// Listens at `listen` ("ip:port") and relays from 127.0.0.1 on `relay_ports` ("first:last"), with
// limits well above what one test uses. Options and values alternate after "serve".
inline std::vector<std::string> serve_arguments(const std::string& listen, const std::string& relay_ports) {
    return {"serve",
            "--listen",
            listen,
            "--relay-ip",
            "127.0.0.1",
            "--relay-ports",
            relay_ports,
            "--max-allocations",
            "32",
            "--max-per-user",
            "8",
            "--max-connections",
            "32",
            "--bytes-per-second",
            "1000000"};
}

}  // namespace vemo::relay::test
