/*
 * Parses the vemo-turn command line into checked options, turns them into a relay server
 * configuration, and runs the relay until a stop signal. run_turn_program repairs standard
 * descriptors, ignores SIGPIPE, parses, arms SIGTERM and SIGINT to set a static stop flag, reads
 * the secret from the environment, loads TLS files if asked and starts the relay thread. It then
 * waits for that thread, using the flag to tell a requested stop from a failure.
 */
#include "relay/turn_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "relay/relay_threads.hpp"
#include "relay/server.hpp"
#include "relay/tls_transport.hpp"

namespace vemo::relay {
namespace {

using ParseResult = Result<TurnProgramOptions, std::string>;

constexpr std::string_view usage =
    "usage: vemo-turn serve --listen ADDRESS:PORT --relay-ip ADDRESS --relay-ports FIRST:LAST "
    "--max-allocations N --max-per-user N --max-connections N --bytes-per-second N "
    "[--tls-listen ADDRESS:PORT --tls-cert FILE --tls-key FILE] [--public-ip ADDRESS] [--allow-loopback-peers]";

// ASCII digits only, within [low, high].
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
    // A uint64 has at most 20 decimal digits, so longer text fails before the loop; leading zeros
    // are accepted, so 007 reads as 7.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Rejects any digit that would push value*10 + digit past the uint64 maximum, so overflow
        // can never wrap.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<SocketAddress> parse_endpoint(std::string_view text) {
    auto a = SocketAddress::parse(text);
    // Port 0 is refused, so every listener names a real port.
    if (!a || a->port == 0) return std::nullopt;
    return a;
}

std::optional<IpAddress> parse_address(std::string_view text) {
    auto ip = IpAddress::parse(text);
    if (!ip || ip->is_unspecified()) return std::nullopt;
    return ip;
}

std::optional<RelayPortRange> parse_port_range(std::string_view text) {
    // Splits at the first colon: 3478:3479 gives 3478 to 3479, while 5000:4000 is refused, and so
    // is 1:2:3 since a colon is not a digit.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto first = parse_number(text.substr(0, colon), 1, 65535);
    auto last = parse_number(text.substr(colon + 1), 1, 65535);
    if (!first || !last || *first > *last) return std::nullopt;
    return RelayPortRange{static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last)};
}

// Options that take the following argument as their value; --allow-loopback-peers is the only bare
// flag.
const std::vector<std::string_view> valued_options = {
    "--listen",           "--relay-ip",   "--relay-ports", "--max-allocations", "--max-per-user", "--max-connections",
    "--bytes-per-second", "--tls-listen", "--tls-cert",    "--tls-key",         "--public-ip"};

ParseResult refuse(std::string text) { return ParseResult(in_place_error, std::move(text)); }

}  // namespace

Result<TurnProgramOptions, std::string> parse_turn_arguments(const std::vector<std::string>& args) {
    // The first argument must be serve; anything else, including no arguments at all, gets the
    // usage text.
    if (args.empty() || args[0] != "serve") return refuse(std::string(usage));
    std::map<std::string, std::string, std::less<>> given;
    bool allow_loopback = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--allow-loopback-peers") {
            if (allow_loopback) return refuse("--allow-loopback-peers is given twice");
            allow_loopback = true;
            continue;
        }
        bool known = false;
        for (auto option : valued_options) known = known || option == name;
        if (!known) return refuse("unknown argument " + name + "; " + std::string(usage));
        if (given.contains(name)) return refuse(name + " is given twice");
        if (i + 1 >= args.size()) return refuse(name + " needs a value");
        // The next argument is taken as the value whatever it is, so --listen --relay-ip makes
        // --relay-ip the listen value.
        given.emplace(name, args[++i]);
    }
    // Required options are checked before any value is parsed, so a missing one is reported first.
    for (auto required : {"--listen", "--relay-ip", "--relay-ports", "--max-allocations", "--max-per-user",
                          "--max-connections", "--bytes-per-second"})
        if (!given.contains(required)) return refuse(std::string(required) + " is required");

    TurnProgramOptions o;
    o.allow_loopback_peers = allow_loopback;
    auto listen = parse_endpoint(given.at("--listen"));
    if (!listen) return refuse("--listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535");
    o.listen = *listen;
    auto relay_ip = parse_address(given.at("--relay-ip"));
    if (!relay_ip) return refuse("--relay-ip must be an IPv4 or IPv6 address other than 0.0.0.0 and ::");
    o.relay_ip = *relay_ip;
    auto ports = parse_port_range(given.at("--relay-ports"));
    if (!ports) return refuse("--relay-ports must be FIRST:LAST with 1 <= FIRST <= LAST <= 65535");
    o.relay_ports = *ports;

    struct Limit {
        const char* name;
        std::uint64_t high;
        std::uint64_t* field;
    };
    const std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // Each limit is a decimal integer from 1 to its own ceiling, written through the field
    // pointer; the first bad one is reported.
    for (const Limit& limit :
         {Limit{"--max-allocations", max_allocation_limit, &o.max_allocations},
          Limit{"--max-per-user", u32_max, &o.max_per_user}, Limit{"--max-connections", u32_max, &o.max_connections},
          Limit{"--bytes-per-second", std::numeric_limits<std::uint64_t>::max(), &o.bytes_per_second}}) {
        auto value = parse_number(given.at(limit.name), 1, limit.high);
        if (!value)
            return refuse(std::string(limit.name) + " must be a decimal integer from 1 to " +
                          std::to_string(limit.high));
        *limit.field = *value;
    }

    // Counts the TLS options given; one or two of them is an error, since a TLS listener needs all
    // three.
    int tls_parts = given.contains("--tls-listen") + given.contains("--tls-cert") + given.contains("--tls-key");
    if (tls_parts != 0 && tls_parts != 3) return refuse("--tls-listen, --tls-cert and --tls-key go together");
    if (tls_parts == 3) {
        auto tls_listen = parse_endpoint(given.at("--tls-listen"));
        if (!tls_listen)
            return refuse("--tls-listen must be ADDRESS:PORT (IPv6 in brackets) with a port from 1 to 65535");
        const std::string& cert = given.at("--tls-cert");
        const std::string& key = given.at("--tls-key");
        if (cert.empty()) return refuse("--tls-cert must name a file");
        if (key.empty()) return refuse("--tls-key must name a file");
        o.tls = TurnTlsOptions{*tls_listen, cert, key};
    }
    if (auto it = given.find("--public-ip"); it != given.end()) {
        auto ip = parse_address(it->second);
        if (!ip) return refuse("--public-ip must be an IPv4 or IPv6 address other than 0.0.0.0 and ::");
        if (ip->family != o.relay_ip.family) return refuse("--public-ip must be of the same family as --relay-ip");
        o.public_ip = *ip;
    }
    return o;
}

TurnServerConfig turn_config_from_options(const TurnProgramOptions& o, std::string secret) {
    // Starts from the defaults for the secret and overwrites only the fields the command line
    // sets; the TLS options are not part of this configuration.
    TurnServerConfig config = default_turn_server_config(std::move(secret));
    config.listen = o.listen;
    config.relay_ip = o.relay_ip;
    config.advertised_ip = o.public_ip;
    config.relay_port_range = o.relay_ports;
    config.allow_loopback_peers = o.allow_loopback_peers;
    config.max_allocations = o.max_allocations;
    config.max_allocations_per_user = o.max_per_user;
    config.max_tcp_connections = o.max_connections;
    config.allocation_bytes_per_second = o.bytes_per_second;
    return config;
}

namespace {

// Set from the signal handlers (a lock-free atomic store is safe there); it lives as long as
// the process, so a late signal never finds it gone.
RelayStopFlag stop_flag_for_signals{false};

// Only sets the flag; the relay thread notices it when its readiness wait is interrupted.
extern "C" void on_stop_signal(int) { stop_flag_for_signals.store(true, std::memory_order_release); }

void say(std::string_view line) {
    std::string text = "vemo-turn: ";
    text.append(line);
    text.push_back('\n');
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Standard descriptors that arrive closed are opened on /dev/null, so that no socket becomes
// one of them by chance.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only descriptors that fail with EBADF are missing; an open one, or any other error, is
        // left alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free descriptor, which is this one since the lower ones are open
        // by now; otherwise the extra descriptor is closed.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int run_turn_program(int argc, char** argv) {
    // Runs before anything opens a file or socket, so those cannot land on 0, 1 or 2.
    open_missing_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parse_turn_arguments(args);
    if (!options) {
        say(options.error());
        return turn_exit_usage;
    }

    // A non-owning shared_ptr to the static flag: its deleter does nothing, so the relay thread
    // can hold it without freeing a static.
    std::shared_ptr<RelayStopFlag> stop(&stop_flag_for_signals, [](RelayStopFlag*) {});
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the readiness wait returns at once
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // The relay ends with the process that started it. A parent that died before this line
    // already made us someone else's child.
    pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A changed parent means ours exited before the death signal was armed, so the program stops
    // at once.
    if (::getppid() != parent) return 0;

    const char* secret = std::getenv("VEMO_TURN_SECRET");
    if (!secret || !*secret) {
        say("VEMO_TURN_SECRET is not set");
        return turn_exit_failure;
    }
    if (std::strlen(secret) < 32) {
        say("VEMO_TURN_SECRET must be at least 32 bytes");
        return turn_exit_failure;
    }
    TurnServerConfig config = turn_config_from_options(*options, secret);

    std::optional<TlsListener> tls;
    if (options->tls) {
        // TLS files are loaded before the relay starts, so a bad certificate or key fails startup
        // with a message.
        auto context = TlsServerContext::load(options->tls->cert_path, options->tls->key_path);
        if (!context) {
            say(context.error());
            return turn_exit_failure;
        }
        std::shared_ptr<TlsServerContext> shared = std::move(*context);
        // The wrapping function holds a shared_ptr copy, keeping the context alive as long as the
        // listener can call it.
        tls = TlsListener{options->tls->listen, [shared](UniqueFd fd) { return shared->wrap(std::move(fd)); }};
    }

    auto relay = spawn_relay_thread(std::move(config), {}, {{}, std::move(tls), stop});
    if (!relay) {
        say("could not start: " + relay.error().text());
        return turn_exit_failure;
    }
    // From here the stop signals go to the relay thread, whose readiness wait they cut short.
    sigset_t stop_signals;
    // Once the main thread blocks these signals, they are delivered to a thread that does not
    // block them, such as the relay thread.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    relay->join();  // it ends when a signal sets the flag or its readiness wait fails
    // An unset flag means the relay thread ended without being asked to.
    if (!stop->load(std::memory_order_acquire)) {
        say("the readiness wait failed");
        return turn_exit_failure;
    }
    return 0;
}

}  // namespace vemo::relay
