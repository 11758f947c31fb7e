// The port-mapping thread's work against miniupnpd in the namespace rig, driven cycle by cycle
// with the mapper's clock moved by hand: a router restart, and a UPnP IGD mapping that the router
// lost. The worker runs on a thread that has entered the rig's client namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "portmap/igd.hpp"
#include "service/portmap_thread/portmap_thread.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono_literals;
using test::NetnsRig;
namespace ev = mapping_event;

// Runs body on a thread of its own inside the namespace.
void run_in_namespace(const std::string& name, const std::function<void()>& body) {
    std::thread thread([&] {
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!entered) {
            ADD_FAILURE() << "cannot enter namespace " << name;
            return;
        }
        body();
    });
    thread.join();
}

struct RouterRun {
    test::ManualClock clock;  // the mapper's, moved by hand
    test::TempDir dir;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::pair<MappingSender, MappingReceiver> queue = make_mapping_queue();

    MappingThreadConfig config(std::vector<PortMapMethod> methods) {
        MappingThreadConfig c;
        c.mapper.methods = std::move(methods);
        c.mapper.gateway = Ipv4Octets{192, 168, 77, 1};
        c.mapper.clock = &clock;
        c.record_path = dir.file("node.state.mappings");
        c.relay_ports = 2;
        c.min_relay_ports = 2;
        c.bind = {192, 168, 77, 2};
        c.listen_port = 40200;
        return c;
    }
    std::vector<MappingEvent> events() {
        std::vector<MappingEvent> out;
        while (auto e = queue.second.try_receive()) out.push_back(std::move(*e));
        return out;
    }
};

TEST(MappingOnRouter, RouterRestartIsFollowedByRenewalsThatOpenThePortsAgain) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});
    RouterRun run;
    run_in_namespace(rig.client(), [&] {
        MappingWorker worker(run.config({PortMapMethod::Pcp}), run.stop, run.queue.first);
        ASSERT_TRUE(worker.set_up());
        ASSERT_EQ(run.events().size(), 1u);
        EXPECT_EQ(rig.forwards_to_client(), 4u);

        // Down: the first renewal meets silence, the rest wait for their retry without a request.
        rig.stop_miniupnpd();
        run.clock.advance(60s);
        ASSERT_TRUE(worker.upkeep_cycle());
        for (const auto& t : worker.leases()) EXPECT_EQ(t.failures, 1u);
        EXPECT_TRUE(run.events().empty());

        // Up again with an empty table: the retries map everything again, nothing is lost.
        std::filesystem::remove(rig.dir().file("miniupnpd.leases"));
        rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});
        EXPECT_EQ(rig.forwards_to_client(), 0u);
        // A freshly started daemon may miss the first exchange on a busy machine: the retries
        // come every 30 s until it answers (bounded here to a few cycles).
        auto failing = [&] {
            for (const auto& t : worker.leases())
                if (t.failures != 0) return true;
            return false;
        };
        for (int cycle = 0; cycle < 5 && failing(); ++cycle) {
            run.clock.advance(30s);
            ASSERT_TRUE(worker.upkeep_cycle());
        }
        EXPECT_FALSE(failing()) << rig.miniupnpd_log();
        EXPECT_EQ(rig.forwards_to_client(), 4u) << rig.router_ruleset();
        EXPECT_TRUE(run.events().empty());

        worker.finish();
        auto end = run.events();
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(std::get<ev::Released>(end[0]).removed, 4u);
        EXPECT_EQ(rig.forwards_to_client(), 0u);
    });
}

TEST(MappingOnRouter, UpnpMappingLostOnTheRouterIsRestoredAtTheNextCheck) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = false, .upnp = true});
    RouterRun run;
    run_in_namespace(rig.client(), [&] {
        MappingWorker worker(run.config({PortMapMethod::Upnp}), run.stop, run.queue.first);
        ASSERT_TRUE(worker.set_up()) << rig.miniupnpd_log();
        auto first = run.events();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(std::get<ev::Mapped>(first[0]).status.method, PortMapMethod::Upnp);
        EXPECT_EQ(rig.forwards_to_client(), 4u);

        // Someone removes a relay port's mapping on the router.
        const Lease lost = worker.leases()[3].lease;
        const auto& upnp = std::get<UpnpLease>(lost.detail);
        IgdService service{upnp.control_url, upnp.service, 2s};
        ASSERT_TRUE(delete_port_mapping(service, lost.protocol, lost.external.port, lost.internal, upnp.description));
        EXPECT_EQ(rig.forwards_to_client(), 3u);

        run.clock.advance(59s);  // not yet due for its check
        ASSERT_TRUE(worker.upkeep_cycle());
        EXPECT_TRUE(run.events().empty());
        run.clock.advance(1s);
        ASSERT_TRUE(worker.upkeep_cycle());
        auto events = run.events();
        ASSERT_EQ(events.size(), 1u);  // same address and port: no Changed
        EXPECT_EQ(std::get<ev::Restored>(events[0]).count, 1u);
        EXPECT_EQ(rig.forwards_to_client(), 4u);

        worker.finish();
        auto end = run.events();
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(std::get<ev::Released>(end[0]).removed, 4u);
        EXPECT_EQ(rig.forwards_to_client(), 0u);
    });
}

}  // namespace
}  // namespace vemo::portmap
