#pragma once
// A private node run inside the test process on one node of the mesh's namespace rig: started
// on the calling thread, which must have entered that namespace (sockets the node opens stay
// there), through the standard service's tick; stopped again when it goes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "link/identity.hpp"
#include "mesh_fixture.hpp"
#include "netns_rig.hpp"
#include "service/mesh/private_node.hpp"
#include "service/owner_api/node_handle.hpp"

namespace vemo::mesh::test {

class NetnsPrivateNode {
public:
    // The node's TURN secret is 40 times `secret`; its peer link is the rig node's interface.
    static PrivateNodeSettings settings(const NetnsNode& net, char secret) {
        PrivateNodeSettings s;
        s.turn_secret = std::string(40, secret);
        s.peer_interface = net.interface;
        s.relay_ip = parse_ipv4(net.v4);
        return s;
    }
    static link::NodeIdentity identity(const PrivateNodeSettings& s) {
        return link::derive_identity(as_bytes(s.turn_secret)).value();
    }

    explicit NetnsPrivateNode(const PrivateNodeSettings& settings) {
        NodeHost host;
        // The namespace's own interfaces, as the calling thread sees them.
        host.interfaces = [] {
            std::ifstream in("/proc/thread-self/net/if_inet6");
            return std::optional<std::string>(
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        };
        host.host_addresses = [] { return std::optional<std::string>(); };
        auto config = AccessConfig::create("https://node.example", "https://gallivon.app/j/", std::string(64, 'a'),
                                           as_bytes(settings.turn_secret), std::nullopt)
                          .value();
        state = std::make_shared<ServiceState>(AccessStore(std::move(config)));
        run(io, tend_node(io, pool, settings, false, state, host, signalling));
        if (auto started = state->node()) node = *started;
    }
    ~NetnsPrivateNode() {
        node.reset();
        signalling.reset();
        mark_node_waiting(*state);
        spin(std::chrono::milliseconds(50));
        pool.join();
    }
    NetnsPrivateNode(const NetnsPrivateNode&) = delete;
    NetnsPrivateNode& operator=(const NetnsPrivateNode&) = delete;

    // Lets the node work for a while on this thread.
    void spin(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }

    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<ServiceState> state;
    std::optional<control::Signalling> signalling;
    std::shared_ptr<NodeHandle> node;  // null when the start failed
};

}  // namespace vemo::mesh::test
