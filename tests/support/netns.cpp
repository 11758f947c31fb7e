/*
 * Builds a test network of three namespaces: a client, a router and an internet side, joined by
 * two veth pairs, with IPv4 forwarding on in the router. It can also run miniupnpd in the router
 * against an nftables table that the daemon fills. Every command goes through run_quiet with the
 * inherited environment and a timeout. Setup steps throw on failure, and made_ records each
 * namespace as it is created so remove_all deletes them in reverse order. Each name carries the
 * test process's pid, so a later rig can delete the leftovers of processes that have died. Queries
 * read the router's ruleset and the daemon's log as text and count matches.
 */
#include "support/netns.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vemo::test {

namespace {

constexpr const char* ip_tool = "/usr/sbin/ip";
constexpr const char* nft_tool = "/usr/sbin/nft";
constexpr const char* miniupnpd_program = "/usr/sbin/miniupnpd";
// Every namespace of a rig is named "<prefix><role>-<pid>-<n>".
constexpr const char* name_prefix = "vemo-";

// The status is not checked here, so each caller decides whether a failed command matters.
ProcessResult run_quiet(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    ProcessOptions options;
    options.env = current_environment();
    options.timeout = timeout;
    return run_process(argv, options);
}

// For example: "ip netns add x failed (timed out): <stderr>".
std::string describe(const std::vector<std::string>& argv, const ProcessResult& r) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    text += "failed";
    if (r.timed_out) text += " (timed out)";
    if (!r.err.empty()) text += ": " + r.err;
    return text;
}

// Deletes the namespaces of rigs whose test process is gone (a crash skips destructors).
void remove_stale_namespaces() {
    // If the listing fails, nothing is cleaned and no error is raised.
    auto list = run_quiet({ip_tool, "netns", "list"});
    if (list.status != 0) return;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // Only the text before the first space is taken as the namespace name.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(name_prefix, 0) != 0) continue;
        // vemo-<role>-<pid>-<n>
        auto first = name.find('-', std::string(name_prefix).size());
        if (first == std::string::npos) continue;
        auto second = name.find('-', first + 1);
        if (second == std::string::npos) continue;
        std::string pid_text = name.substr(first + 1, second - first - 1);
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        // The namespace is kept if the pid is this process, or if kill(pid, 0) succeeds or fails
        // with anything but ESRCH, such as EPERM. Only a pid that surely does not exist gets its
        // namespace deleted.
        if (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        run_quiet({ip_tool, "netns", "delete", name});
    }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Matches are counted without overlap, since each search starts after the previous match, so
    // "aa" occurs twice in "aaaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// The chain names must match the upnp_* lines in start_miniupnpd's config, and "wan0" is the
// router's WAN veth created by the constructor.
std::string nft_tables() {
    // The chains miniupnpd's nftables backend fills, hooked into the router's forwarding and
    // NAT paths; LAN traffic leaving by the WAN side is masqueraded as a home router does.
    return R"(table inet vemo_rig {
    chain forward {
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
)";
}

}  // namespace

std::optional<std::string> netns_unavailable_reason() {
    // The static makes this run once per process, and every later call returns the same answer. A
    // real namespace is added and deleted to prove that creation works, beyond the root and
    // program checks.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "network namespace tests need root (ip netns add is not permitted)";
        if (access(ip_tool, X_OK) != 0) return std::string("network namespace tests need ") + ip_tool;
        std::string probe = std::string(name_prefix) + "probe-" + std::to_string(getpid()) + "-0";
        auto added = run_quiet({ip_tool, "netns", "add", probe});
        if (added.status != 0) return "cannot create network namespaces: " + added.err;
        // The probe's deletion result is ignored, because the answer already rests on the add.
        run_quiet({ip_tool, "netns", "delete", probe});
        return std::nullopt;
    }();
    return reason;
}

std::optional<std::string> miniupnpd_unavailable_reason() {
    // Unlike the namespace check, this is not cached and is re-checked on every call.
    if (access(miniupnpd_program, X_OK) != 0) return std::string("router tests need ") + miniupnpd_program;
    if (access(nft_tool, X_OK) != 0) return std::string("router tests need ") + nft_tool;
    return std::nullopt;
}

NetnsRig::NetnsRig() {
    // The counter keeps names distinct between rigs of one process, and the pid keeps them
    // distinct between processes.
    static std::atomic<int> counter{0};
    remove_stale_namespaces();
    std::string suffix = std::to_string(getpid()) + "-" + std::to_string(++counter);
    client_ = std::string(name_prefix) + "c-" + suffix;
    router_ = std::string(name_prefix) + "r-" + suffix;
    internet_ = std::string(name_prefix) + "i-" + suffix;
    try {
        // Each name is recorded right after its add succeeds, so a later failure deletes only the
        // namespaces that exist.
        for (const auto* ns : {&client_, &router_, &internet_}) {
            run_or_throw({ip_tool, "netns", "add", *ns});
            made_.push_back(*ns);
            run_or_throw({ip_tool, "-n", *ns, "link", "set", "lo", "up"});
        }
        // Each veth pair is made inside the namespaces, never in this machine's own.
        run_or_throw(
            {ip_tool, "-n", client_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", router_});
        run_or_throw({ip_tool, "-n", router_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1", "netns",
                      internet_});
        run_or_throw({ip_tool, "-n", client_, "addr", "add", std::string(client_ip) + "/24", "dev", "lan0"});
        run_or_throw({ip_tool, "-n", router_, "addr", "add", std::string(router_lan_ip) + "/24", "dev", "lan1"});
        run_or_throw({ip_tool, "-n", router_, "addr", "add", std::string(router_wan_ip) + "/24", "dev", "wan0"});
        run_or_throw({ip_tool, "-n", internet_, "addr", "add", std::string(internet_ip) + "/24", "dev", "wan1"});
        run_or_throw({ip_tool, "-n", client_, "link", "set", "lan0", "up"});
        run_or_throw({ip_tool, "-n", router_, "link", "set", "lan1", "up"});
        run_or_throw({ip_tool, "-n", router_, "link", "set", "wan0", "up"});
        run_or_throw({ip_tool, "-n", internet_, "link", "set", "wan1", "up"});
        // The client routes everything through the router's LAN address, and the router routes
        // everything toward the internet side.
        run_or_throw({ip_tool, "-n", client_, "route", "add", "default", "via", router_lan_ip});
        run_or_throw({ip_tool, "-n", router_, "route", "add", "default", "via", internet_ip});
        // Forwarding is turned on only inside the router namespace, letting it pass traffic
        // between lan1 and wan0.
        run_or_throw({ip_tool, "netns", "exec", router_, "/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
    } catch (...) {
        // A constructor that throws gets no destructor call, so cleanup must happen here before
        // rethrowing.
        remove_all();
        throw;
    }
}

NetnsRig::~NetnsRig() { remove_all(); }

void NetnsRig::remove_all() noexcept {
    try {
        // The daemon is stopped before its namespace is deleted. Errors are swallowed because
        // remove_all is noexcept and also runs from the destructor.
        stop_miniupnpd();
    } catch (...) {}
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        try {
            run_quiet({ip_tool, "netns", "delete", *it});
        } catch (...) {}
    }
    // Clearing the list makes a repeated call delete no namespace twice.
    made_.clear();
}

void NetnsRig::run_or_throw(const std::vector<std::string>& argv) const {
    auto r = run_quiet(argv);
    if (r.status != 0) throw std::runtime_error(describe(argv, r));
}

ProcessResult NetnsRig::run_in(const std::string& ns, const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) const {
    // The result is the wrapped command's own, and it is not checked here.
    std::vector<std::string> full{ip_tool, "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_quiet(full, timeout);
}

std::unique_ptr<Child> NetnsRig::start_in(const std::string& ns, const std::vector<std::string>& argv,
                                          const std::string& out_path, const std::string& err_path) const {
    // "ip netns exec" enters the namespace and then becomes the program, so the child's pid is
    // the program's own.
    std::vector<std::string> full{ip_tool, "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<Child>(full, current_environment(), out_path, err_path);
}

void NetnsRig::start_miniupnpd(const MiniupnpdOptions& options) {
    // Only one daemon runs at a time, and its table can be replaced only once the daemon is
    // stopped.
    stop_miniupnpd();
    // A fresh ruleset each time, so a new daemon starts without the old one's forwards.
    run_in(router_, {nft_tool, "delete", "table", "inet", "vemo_rig"});
    write_text_file(dir_.file("router.nft"), nft_tables());
    auto loaded = run_in(router_, {nft_tool, "-f", dir_.file("router.nft")});
    if (loaded.status != 0) throw std::runtime_error("nft in the router namespace failed: " + loaded.err);

    // The WAN veth is the external interface, and the daemon listens on the LAN side. The table
    // and chain names point at the chains that nft_tables created.
    std::ostringstream conf;
    conf << "ext_ifname=" << router_wan_interface << "\n"
         << "listening_ip=" << router_lan_interface << "\n"
         << "port=" << options.http_port << "\n"
         << "enable_natpmp=" << (options.natpmp_pcp ? "yes" : "no") << "\n"
         << "enable_upnp=" << (options.upnp ? "yes" : "no") << "\n"
         << "secure_mode=" << (options.secure_mode ? "yes" : "no") << "\n"
         << "upnp_table_name=vemo_rig\n"
         << "upnp_nat_table_name=vemo_rig\n"
         << "upnp_forward_chain=miniupnpd\n"
         << "upnp_nat_chain=prerouting_miniupnpd\n"
         << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
         << "uuid=7c1f5b2e-3a4d-4e6f-8a9b-0c1d2e3f4a5b\n"
         << "lease_file=" << dir_.file("miniupnpd.leases") << "\n";
    // Extra lines are placed before the allow and deny rules.
    for (const auto& line : options.extra_config) conf << line << "\n";
    conf << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
         << "deny 0-65535 0.0.0.0/0 0-65535\n";
    write_text_file(dir_.file("miniupnpd.conf"), conf.str());

    // -d keeps miniupnpd in the foreground, so the Child tracks the daemon itself. Its stderr
    // becomes miniupnpd.log, which miniupnpd_log reads.
    const std::vector<std::string> argv{miniupnpd_program,         "-f", dir_.file("miniupnpd.conf"), "-d", "-P",
                                        dir_.file("miniupnpd.pid")};
    miniupnpd_ = start_in(router_, argv, dir_.file("miniupnpd.out"), dir_.file("miniupnpd.log"));

    // Ready when it says it listens on everything that was asked for. Entering the namespace
    // can take seconds on a machine busy making and deleting namespaces.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Readiness is checked before the exit check, so log lines already written still count. The
    // loop polls every 20 ms.
    for (;;) {
        std::string log = miniupnpd_log();
        bool pcp_ready = !options.natpmp_pcp || log.find("Listening for NAT-PMP/PCP traffic") != std::string::npos;
        bool upnp_ready = !options.upnp || log.find("HTTP listening on port") != std::string::npos;
        if (pcp_ready && upnp_ready) return;
        if (!miniupnpd_->running()) throw std::runtime_error("miniupnpd ended at start: " + log);
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("miniupnpd did not start listening within 20 s: " + log);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void NetnsRig::stop_miniupnpd() {
    if (!miniupnpd_) return;
    if (miniupnpd_->running()) {
        miniupnpd_->signal(SIGTERM);
        // The daemon gets SIGTERM, then up to 2 s to exit, then SIGKILL and another 2 s wait.
        if (!miniupnpd_->wait(std::chrono::milliseconds(2000))) miniupnpd_->signal(SIGKILL);
        miniupnpd_->wait(std::chrono::milliseconds(2000));
    }
    // The Child is dropped even if the final wait timed out.
    miniupnpd_.reset();
}

bool NetnsRig::miniupnpd_running() { return miniupnpd_ && miniupnpd_->running(); }

std::string NetnsRig::miniupnpd_log() const {
    std::error_code ec;
    // Before the daemon first writes, there is no log file and the result is empty, which the
    // readiness loop treats as not ready yet.
    if (!std::filesystem::exists(dir_.file("miniupnpd.log"), ec)) return {};
    return read_text_file(dir_.file("miniupnpd.log"));
}

void NetnsRig::set_router_wan_address(const std::string& address) {
    // The flush removes every address on the WAN interface, so afterwards it holds only the new
    // /24.
    run_or_throw({ip_tool, "-n", router_, "addr", "flush", "dev", router_wan_interface});
    run_or_throw({ip_tool, "-n", router_, "addr", "add", address + "/24", "dev", router_wan_interface});
    // On the link itself rather than via the internet side's address: it survives a new prefix.
    run_or_throw({ip_tool, "-n", router_, "route", "replace", "default", "dev", router_wan_interface});
}

// The nft status is not checked here, so callers see only the ruleset text.
std::string NetnsRig::router_ruleset() const { return run_in(router_, {nft_tool, "list", "ruleset"}).out; }

std::size_t NetnsRig::forwards_to_client() const {
    // Each DNAT rule that miniupnpd added toward the client contributes one match.
    return occurrences(router_ruleset(), std::string("dnat ip to ") + client_ip);
}

std::size_t NetnsRig::miniupnpd_pcp_requests() const { return occurrences(miniupnpd_log(), "PCP request received"); }

}  // namespace vemo::test
