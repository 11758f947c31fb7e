/*
 * Prepares one vemo-node for a process test. The constructor draws free ports, env() builds the
 * whole environment from the options and those ports, argv() forms the command line, and
 * wait_for_status polls the node's status page. The relay range is settled before the TURN and TLS
 * ports are drawn, so both can be kept outside it.
 */
#include "support/node_launch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "support/http_client.hpp"
#include "support/ports.hpp"

namespace vemo::test {

std::vector<std::string> with_env(std::vector<std::string> env, const std::vector<std::string>& changes) {
    for (const auto& c : changes) {
        // The name keeps its '=', so "PATH=x" drops "PATH=..." but not "PATHS=..."; every old
        // entry of that name goes before the change is appended, so of two changes to one name the
        // later wins.
        std::string name = c.substr(0, c.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env.push_back(c);
    }
    return env;
}

NodeLaunch::NodeLaunch(Options options) : options_(std::move(options)) { pick_ports(); }

void NodeLaunch::pick_ports() {
    http_port_ = free_port(SOCK_STREAM);
    if (options_.relay_port_count) {
        const std::uint16_t first = free_port(SOCK_DGRAM);
        // The sum is taken as int so the end can be cut at 65535: a first port of 65530 with a
        // count of 10 gives 65530..65535.
        const int last = std::min(first + *options_.relay_port_count - 1, 65535);
        relay_ports_ = {first, static_cast<std::uint16_t>(last)};
    }
    // Without a count this is still the default 49160..49191 the node uses when VEMO_RELAY_PORTS
    // is unset, so TURN is kept out of it either way; both=true makes the TURN port free for TCP
    // as well.
    const auto [low, high] = relay_ports_;
    turn_port_ = free_port_outside(SOCK_DGRAM, true, low, high);
    if (options_.tls_port) {
        // Redrawn until it differs from the TURN port, which is free on TCP too and so could be
        // drawn again.
        do tls_port_ = free_port_outside(SOCK_STREAM, false, low, high);
        while (tls_port_ == turn_port_);
    }
}

// These defaults go first and with_env applies the changes last, so a test can replace any of them
// or add more.
std::vector<std::string> NodeLaunch::env(const std::vector<std::string>& changes) const {
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "VEMO_TURN_SECRET=" + options_.turn_secret,
        "VEMO_PUBLIC_URL=https://relay.example.com",
        "VEMO_OWNER_KEYS=" + options_.owner_keys,
        "VEMO_STATE_FILE=" + state_file(),
        "VEMO_HTTP_PORT=" + std::to_string(http_port_),
        "VEMO_TURN_PORT=" + std::to_string(turn_port_),
        "VEMO_RELAY_IP=127.0.0.1",
        "VEMO_LOCAL_TEST=true",
    };
    if (options_.tls_port) env.push_back("VEMO_TLS_PORT=" + std::to_string(tls_port_));
    if (options_.relay_port_count)
        env.push_back("VEMO_RELAY_PORTS=" + std::to_string(relay_ports_.first) + ":" +
                      std::to_string(relay_ports_.second));
    if (options_.fake_relay) {
        env.push_back("VEMO_RELAY_BINARY=" + program_path("fake_relay"));
        env.push_back("FAKE_RELAY_ARGS=" + relay_args_file());
        env.push_back("FAKE_RELAY_FDS=" + relay_fds_file());
        if (!options_.fake_relay_mode.empty()) env.push_back("FAKE_RELAY_MODE=" + options_.fake_relay_mode);
    }
    return with_env(std::move(env), changes);
}

std::vector<std::string> NodeLaunch::argv(const std::vector<std::string>& wrapper) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(program_path("vemo-node"));
    return argv;
}

std::string wait_for_status(std::uint16_t port, const std::string& needle, std::chrono::milliseconds limit,
                            Child* child) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed fetch leaves last as it was; the child is checked only after the fetch, so a
        // body sent just before the child ended is still returned.
        if (auto r = fetch(port, "GET", "/v1/status")) {
            last = r->body;
            if (last.find(needle) != std::string::npos) break;
        }
        if (child && !child->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

}  // namespace vemo::test
