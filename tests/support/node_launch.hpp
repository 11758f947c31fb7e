#pragma once
// One standard vemo-node for a process test: a folder of its own, free ports, and the launch
// environment every such test starts from (a loopback relay address, local-test mode, and by
// default the fake relay program in place of vemo-turn).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {

// The relay ports a node uses when VEMO_RELAY_PORTS is unset; its TURN port must lie outside.
inline constexpr std::uint16_t default_relay_first = 49160;
inline constexpr std::uint16_t default_relay_last = 49191;

// Entries of changes replace the entries of env with the same name, or are added.
std::vector<std::string> with_env(std::vector<std::string> env, const std::vector<std::string>& changes);

class NodeLaunch {
public:
    struct Options {
        std::string owner_keys = std::string(64, 'a');  // VEMO_OWNER_KEYS
        std::string turn_secret = "0123456789abcdef0123456789abcdef";
        // The fake relay program (tests/service/fake_relay) in place of vemo-turn; it writes its
        // arguments to relay_args_file() and its open descriptors to relay_fds_file().
        bool fake_relay = true;
        std::string fake_relay_mode;  // FAKE_RELAY_MODE; empty: unset (the relay answers)
        // VEMO_RELAY_PORTS from a free UDP port on; the TURN and TLS ports lie outside them.
        std::optional<std::uint16_t> relay_port_count;
        bool tls_port = false;  // VEMO_TLS_PORT on a free TCP port
    };

    NodeLaunch() : NodeLaunch(Options{}) {}
    explicit NodeLaunch(Options options);

    const TempDir& dir() const { return dir_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t turn_port() const { return turn_port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    std::pair<std::uint16_t, std::uint16_t> relay_ports() const { return relay_ports_; }
    std::string state_file() const { return dir_.file("state/pairings.json"); }
    std::string relay_args_file() const { return dir_.file("relay-args"); }
    std::string relay_fds_file() const { return dir_.file("relay-fds"); }
    std::string out_file() const { return dir_.file("out"); }
    std::string err_file() const { return dir_.file("err"); }
    std::string out() const { return read_text_file(out_file()); }
    std::string err() const { return read_text_file(err_file()); }

    // Picks fresh ports, as for a new start after another program took one of them.
    void pick_ports();

    // The node's whole environment, with changes applied (see with_env).
    std::vector<std::string> env(const std::vector<std::string>& changes = {}) const;
    // The command line: the wrapper (a program and its arguments that exec the last one), then
    // the path of vemo-node.
    std::vector<std::string> argv(const std::vector<std::string>& wrapper = {}) const;
    // Starts the node with env(changes); its output goes to out_file() and err_file().
    Child start(const std::vector<std::string>& changes = {}, const std::vector<std::string>& wrapper = {}) const {
        return Child(argv(wrapper), env(changes), out_file(), err_file());
    }

private:
    Options options_;
    TempDir dir_;
    std::uint16_t http_port_ = 0;
    std::uint16_t turn_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::pair<std::uint16_t, std::uint16_t> relay_ports_{default_relay_first, default_relay_last};
};

// Asks GET /v1/status on the port until its body holds needle, the limit has passed or (when
// given) the child has ended; returns the last body seen ("" when none came).
std::string wait_for_status(std::uint16_t port, const std::string& needle, std::chrono::milliseconds limit,
                            Child* child = nullptr);

}  // namespace vemo::test
