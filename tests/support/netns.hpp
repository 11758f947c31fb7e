#pragma once
// A small home network inside network namespaces, for tests that need a real router:
//
//   client  lan0 192.168.77.2/24 ---- lan1 192.168.77.1/24  router  wan0 192.0.3.1/24 ---- wan1 192.0.3.2/24  internet
//           default via .77.1                                (forwarding on,                    (no route back
//                                                             default via 192.0.3.2)             to the LAN)
//
// The router's WAN address must look public: miniupnpd refuses to forward ports when its
// external address is in a reserved or private range. Nothing here is linked to this
// machine's own namespace, so no test traffic can leave through its real gateway.
//
// Namespace names carry this process's id and a counter; the destructor stops what the rig
// started and deletes the namespaces (their veth links go with them). A rig left behind by a
// crashed test process is removed by the next rig that is built.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {

// Why namespace tests cannot run here (not root, no "ip" tool, "ip netns add" refused), or
// nullopt when they can. Probed once per process.
std::optional<std::string> netns_unavailable_reason();

// Why miniupnpd cannot run here, or nullopt.
std::optional<std::string> miniupnpd_unavailable_reason();

// GTEST_SKIP with the reason when namespaces (or miniupnpd as well) are not available.
#define VEMO_SKIP_WITHOUT_NETNS()                                                                \
    do {                                                                                         \
        if (auto vemo_why = ::vemo::test::netns_unavailable_reason()) GTEST_SKIP() << *vemo_why; \
    } while (false)
#define VEMO_SKIP_WITHOUT_MINIUPNPD()                                                                \
    do {                                                                                             \
        VEMO_SKIP_WITHOUT_NETNS();                                                                   \
        if (auto vemo_why = ::vemo::test::miniupnpd_unavailable_reason()) GTEST_SKIP() << *vemo_why; \
    } while (false)

struct MiniupnpdOptions {
    bool natpmp_pcp = true;  // NAT-PMP and PCP on UDP 5351 of the LAN address
    bool upnp = false;       // UPnP IGD: SSDP on the LAN and HTTP on http_port
    std::uint16_t http_port = 5000;
    bool secure_mode = true;  // clients may map only to their own address
    // Further "key=value" or permission lines for the configuration file.
    std::vector<std::string> extra_config;
};

class NetnsRig {
public:
    static constexpr const char* client_ip = "192.168.77.2";
    static constexpr const char* router_lan_ip = "192.168.77.1";
    static constexpr const char* router_wan_ip = "192.0.3.1";
    static constexpr const char* internet_ip = "192.0.3.2";
    static constexpr const char* router_lan_interface = "lan1";
    static constexpr const char* router_wan_interface = "wan0";

    // Builds the three namespaces and their links; throws std::runtime_error (after removing
    // what it made) when a step fails. Check netns_unavailable_reason() first.
    NetnsRig();
    ~NetnsRig();
    NetnsRig(const NetnsRig&) = delete;
    NetnsRig& operator=(const NetnsRig&) = delete;

    const std::string& client() const { return client_; }
    const std::string& router() const { return router_; }
    const std::string& internet() const { return internet_; }
    // A private folder for configuration files and logs, removed with the rig.
    const TempDir& dir() const { return dir_; }

    // Runs argv (argv[0] a path) inside the namespace to completion, with this process's
    // environment, killed at the time-out.
    ProcessResult run_in(const std::string& ns, const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
    // Starts argv inside the namespace and leaves it running; its output goes to the files.
    std::unique_ptr<Child> start_in(const std::string& ns, const std::vector<std::string>& argv,
                                    const std::string& out_path = "/dev/null",
                                    const std::string& err_path = "/dev/null") const;

    // Starts miniupnpd in the router namespace (nftables tables and chains are set up for it)
    // and waits until it listens; throws std::runtime_error when it does not within 5 s.
    // A running one is stopped first.
    void start_miniupnpd(const MiniupnpdOptions& options = {});
    // SIGTERM, then SIGKILL after 2 s; nothing when none runs.
    void stop_miniupnpd();
    bool miniupnpd_running();
    // Everything miniupnpd wrote so far.
    std::string miniupnpd_log() const;
    // "nft list ruleset" in the router: the port forwards miniupnpd holds show up in it.
    std::string router_ruleset() const;
    // How many port forwards to the client the router holds now.
    std::size_t forwards_to_client() const;
    // How many PCP requests miniupnpd has received since its last start (its log names each).
    std::size_t miniupnpd_pcp_requests() const;

    // Gives the router's WAN side another address (a /24 in place of the one it had), as a new
    // lease from the provider would; the default route stays on the WAN link. miniupnpd reads
    // the address at its start, so restart it afterwards.
    void set_router_wan_address(const std::string& address);

private:
    void run_or_throw(const std::vector<std::string>& argv) const;
    void remove_all() noexcept;

    std::string client_;
    std::string router_;
    std::string internet_;
    std::vector<std::string> made_;
    TempDir dir_;
    std::unique_ptr<Child> miniupnpd_;
};

}  // namespace vemo::test
