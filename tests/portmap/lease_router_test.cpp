// A lease's life against miniupnpd in the namespace rig, with each method: granted, recorded,
// renewed, (for UPnP IGD) checked, renewed as permanent and guarded against a foreign release,
// then released, after which the router holds no forward to the client.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

struct LeaseCase {
    const char* method;
    std::uint16_t port;
    std::string expected;
    friend void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.method; }
};

class LeaseOnRouter : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseOnRouter, RenewVerifyRelease) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    const LeaseCase& c = GetParam();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = true});
    const std::string record = rig.dir().file("state/pairings.json.mappings");
    auto run = rig.run_in(rig.client(), {program_path("portmap_lease_probe"), c.method, std::to_string(c.port), record},
                          std::chrono::milliseconds(30000));
    EXPECT_EQ(run.status, 0) << run.out << run.err << rig.miniupnpd_log();
    EXPECT_EQ(run.out, c.expected) << rig.miniupnpd_log();
    const std::string rules = rig.router_ruleset();
    EXPECT_EQ(rules.find(std::string("dnat ip to ") + NetnsRig::client_ip), std::string::npos) << rules;
    EXPECT_EQ(read_text_file(record).rfind("vemo-portmap 1\n", 0), 0u);
}

const std::string wan = NetnsRig::router_wan_ip;

INSTANTIATE_TEST_SUITE_P(
    Methods, LeaseOnRouter,
    ::testing::Values(LeaseCase{"pcp", 45001,
                                "granted lifetime=3600 external=" + wan + ":45001\nrecorded expiry=4600\n" +
                                    "renewed lifetime=7200 external=" + wan + ":45001 changed=0 restarted=0\n" +
                                    "verify mapping was made with another protocol\nreleased\n"},
                      LeaseCase{"natpmp", 45002,
                                "granted lifetime=3600 external=" + wan + ":45002\nrecorded expiry=4600\n" +
                                    "renewed lifetime=7200 external=" + wan + ":45002 changed=0 restarted=0\n" +
                                    "verify mapping was made with another protocol\nreleased\n"},
                      LeaseCase{"upnp", 45003,
                                "granted lifetime=3600 external=" + wan + ":45003\nrecorded expiry=4600\n" +
                                    // A UPnP IGD renewal asks for the requested lifetime, and the lease says so:
                                    // the router's entry below holds the same.
                                    "renewed lifetime=7200 external=" + wan + ":45003 changed=0 restarted=0\n" +
                                    "verify true\nentry-lease 7200\n" + "renewed-permanent lifetime=permanent\n" +
                                    // Duration 0 was sent; a WANIPConnection:2 service reads it as its longest lease.
                                    "entry-lease 604800\n" + "foreign mapping is not this relay's\nverify true\n" +
                                    "released\nreleased-again\nverify false\n"}),
    [](const auto& info) { return std::string(info.param.method); });

}  // namespace
}  // namespace vemo::test
