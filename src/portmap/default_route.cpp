#include "portmap/default_route.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "net/unique_fd.hpp"

extern char** environ;

namespace vemo::portmap {

namespace {

// Far more than any route tool prints; more than this is not a route report.
constexpr std::size_t max_route_output = 64 * 1024;
constexpr std::size_t max_route_table = 1024 * 1024;
constexpr std::chrono::milliseconds child_poll_interval{10};

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Reads what is available without blocking; false on end of file.
bool drain(int fd, std::string& out, bool& too_much) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > max_route_output)
                too_much = true;
            else
                out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

bool is_usable_gateway(Ipv4Octets gateway) {
    if (gateway == Ipv4Octets{0, 0, 0, 0} || gateway == Ipv4Octets{255, 255, 255, 255}) return false;
    return (gateway[0] & 0xF0) != 224;
}

std::optional<std::string> run_route_program(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline_after) {
    // One thread watches both the child and its output: the pipe is read as data arrives and
    // the child is polled for its exit every 10 ms, all under one deadline, so neither a hung
    // child nor a grandchild that keeps the pipe open can hold the caller.
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    net::UniqueFd read_end(pipe_fds[0]);
    net::UniqueFd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (spawned != 0) return std::nullopt;

    int flags = ::fcntl(read_end.get(), F_GETFL);
    ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);

    std::string output;
    bool too_much = false;
    bool pipe_open = true;
    bool exited = false;
    while (!exited || pipe_open) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || too_much) {
            if (!exited) kill_and_reap(pid);
            return std::nullopt;
        }
        if (!exited) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exited = true;
            } else if (r < 0 && errno != EINTR) {
                kill_and_reap(pid);
                return std::nullopt;
            }
        }
        if (pipe_open) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            auto wait = exited ? left : std::min(left, child_poll_interval);
            pollfd p{read_end.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 1)));
            if (ready > 0) pipe_open = drain(read_end.get(), output, too_much);
        } else if (!exited) {
            ::poll(nullptr, 0, static_cast<int>(child_poll_interval.count()));
        }
    }
    if (too_much) return std::nullopt;
    return output;
}

std::optional<DefaultRoute> parse_route_get_output(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::optional<Ipv4Octets> gateway;
    std::optional<std::string> interface;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (key == "gateway") {
            gateway = value.size() < 16 ? parse_ipv4(value) : std::nullopt;
        } else if (key == "interface") {
            interface = std::string(value);
        }
    }
    if (!gateway || is_loopback_ipv4(*gateway) || !is_usable_gateway(*gateway)) return std::nullopt;
    return DefaultRoute{*gateway, interface};
}

std::optional<DefaultRoute> default_route_from_program(const std::string& program) {
    auto output = run_route_program(program, {"-n", "get", "default"});
    if (!output) return std::nullopt;
    return parse_route_get_output(*output);
}

std::optional<DefaultRoute> parse_proc_net_route(std::string_view text) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT. The
    // addresses are the kernel's 32-bit words in this machine's byte order, printed in hex.
    constexpr unsigned long route_up = 0x1;
    constexpr unsigned long route_gateway = 0x2;
    std::optional<DefaultRoute> best;
    unsigned long best_metric = 0;
    bool header = true;
    for (std::string_view line : split(text, '\n')) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in{std::string(line)};
        for (std::string f; in >> f;) fields.push_back(f);
        if (fields.size() < 8) continue;
        auto hex = [](const std::string& s) -> std::optional<unsigned long> {
            if (s.empty() || s.size() > 8) return std::nullopt;
            for (char c : s)
                if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            return std::stoul(s, nullptr, 16);
        };
        auto destination = hex(fields[1]);
        auto gateway_word = hex(fields[2]);
        auto flags = hex(fields[3]);
        auto mask = hex(fields[7]);
        auto metric = parse_decimal(fields[6]);
        if (!destination || !gateway_word || !flags || !mask || !metric) continue;
        if (*destination != 0 || *mask != 0) continue;
        if ((*flags & route_up) == 0 || (*flags & route_gateway) == 0) continue;
        if (best && *metric >= best_metric) continue;
        std::uint32_t word = static_cast<std::uint32_t>(*gateway_word);
        Ipv4Octets gateway;
        std::memcpy(gateway.data(), &word, 4);
        best = DefaultRoute{gateway, fields[0]};
        best_metric = static_cast<unsigned long>(*metric);
    }
    if (!best || is_loopback_ipv4(best->gateway) || !is_usable_gateway(best->gateway)) return std::nullopt;
    return best;
}

std::optional<DefaultRoute> find_default_route() {
    // Linux: the kernel's table is the answer, and the route program there speaks another
    // language. Elsewhere: the BSD-style route program.
    int fd = ::open(proc_net_route, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return default_route_from_program();
    net::UniqueFd file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(n) > max_route_table) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_proc_net_route(text);
}

bool is_vpn_interface(const std::optional<std::string>& name) {
    if (!name) return false;
    std::string lower = *name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view prefix : {"utun", "tun", "tap", "wg", "zt", "ipsec", "tailscale", "nordlynx"})
        if (std::string_view(lower).starts_with(prefix)) return true;
    return false;
}

}  // namespace vemo::portmap
