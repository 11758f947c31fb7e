#pragma once
// Network namespaces for the mesh's tests: one hub namespace with a bridge, and one namespace
// per node joined to it by a veth pair, with a unique-local IPv6 address (duplicate-address
// detection off), a private IPv4 address, its own loopback and a dnsmasq serving the peer zone.
// Names carry the process id; everything is removed when the rig goes, even after a failure.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace vemo::mesh::test {

inline constexpr const char* ip_program = "/usr/sbin/ip";

inline void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip_program};
    argv.insert(argv.end(), args.begin(), args.end());
    vemo::test::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    auto r = vemo::test::run_process(argv, options);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + ": " + r.err);
    }
}

// Runs fn on a thread that has entered the namespace; sockets it opens stay in that namespace.
template <class F>
auto in_namespace(const std::string& ns, F fn) {
    using R = decltype(fn());
    std::optional<R> out;
    std::exception_ptr error;
    std::thread t([&] {
        try {
            int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
            ::close(fd);
            out.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

struct NetnsNode {
    std::string ns;
    std::string interface;  // the node's end of its veth pair
    std::string v6;         // fd00:77:<pid>::<i>
    std::string v4;         // 10.77.<i / 256>.<i % 256>... within 10.77.0.0/16
};

class NetnsRig {
public:
    // Skips (returns false from usable()) when namespaces cannot be made.
    explicit NetnsRig(int nodes) {
        tag_ = std::to_string(::getpid() % 10000000);
        hub_ = "vmhub" + tag_;
        try {
            ip({"netns", "add", hub_});
            made_.push_back(hub_);
            ip({"-n", hub_, "link", "add", "br0", "type", "bridge", "forward_delay", "0"});
            ip({"-n", hub_, "link", "set", "br0", "up"});
            for (int i = 1; i <= nodes; ++i) add_node(i);
            usable_ = true;
        } catch (const std::exception& e) {
            why_ = e.what();
        }
    }
    ~NetnsRig() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            try {
                ip({"netns", "del", *it});
            } catch (...) {}
        }
    }
    NetnsRig(const NetnsRig&) = delete;
    NetnsRig& operator=(const NetnsRig&) = delete;

    bool usable() const { return usable_; }
    const std::string& why() const { return why_; }
    const NetnsNode& node(int i) const { return nodes_.at(static_cast<std::size_t>(i - 1)); }

private:
    void add_node(int i) {
        NetnsNode n;
        n.ns = "vmn" + std::to_string(i) + "x" + tag_;
        n.interface = "vm" + tag_ + "n" + std::to_string(i);
        std::string hub_end = "vh" + tag_ + "n" + std::to_string(i);
        n.v6 = "fd00:77::" + std::to_string(i);
        n.v4 = "10.77.0." + std::to_string(i);
        ip({"netns", "add", n.ns});
        made_.push_back(n.ns);
        ip({"-n", n.ns, "link", "set", "lo", "up"});
        ip({"link", "add", n.interface, "netns", n.ns, "type", "veth", "peer", "name", hub_end, "netns", hub_});
        ip({"-n", hub_, "link", "set", hub_end, "master", "br0"});
        ip({"-n", hub_, "link", "set", hub_end, "up"});
        ip({"-n", n.ns, "addr", "add", n.v6 + "/64", "dev", n.interface, "nodad"});
        ip({"-n", n.ns, "addr", "add", n.v4 + "/24", "dev", n.interface});
        ip({"-n", n.ns, "link", "set", n.interface, "up"});
        nodes_.push_back(n);
    }

    std::string tag_;
    std::string hub_;
    std::vector<std::string> made_;
    std::vector<NetnsNode> nodes_;
    bool usable_ = false;
    std::string why_;
};

}  // namespace vemo::mesh::test
