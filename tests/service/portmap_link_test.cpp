// Supervised mode's side of port mapping, without a router: the thread's configuration from
// the options and the "portmap" line of every event.
#include <gtest/gtest.h>

#include "service/supervised/portmap_link.hpp"

namespace vemo {
namespace {

namespace ev = portmap::mapping_event;

// portmap_config is checked once with no port mapping, once with filled options and once with
// defaulted ones, and mapping_event_json is checked on one event of each kind. Each produced line
// goes through write_json and is compared with the whole expected text. The first test reuses one
// options object, so the third call keeps the state file, bind and listen port set earlier.
TEST(PortmapLink, ConfigurationFollowsTheOptions) {
    SupervisedOptions options;
    EXPECT_FALSE(portmap_config(options));

    // With max_allocations 2, both relay_ports and min_relay_ports are expected to be 2; the
    // record path is the state file with ".mappings" appended.
    options.map_ports = MapPortsOptions{Ipv4Octets{10, 0, 0, 1}, 15351, std::pair{Ipv4Octets{127, 0, 0, 1}, 1901}};
    options.state_file = "/var/lib/vemo/state.json";
    options.bind = {10, 0, 0, 7};
    options.listen_port = 3478;
    options.max_allocations = 2;
    auto config = portmap_config(options);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->record_path, "/var/lib/vemo/state.json.mappings");
    EXPECT_EQ(config->mapper.gateway, (Ipv4Octets{10, 0, 0, 1}));
    EXPECT_EQ(config->mapper.gateway_port, 15351);
    EXPECT_EQ(config->mapper.ssdp, (SocketAddress::v4({127, 0, 0, 1}, 1901)));
    EXPECT_EQ(config->relay_ports, 2u);
    EXPECT_EQ(config->min_relay_ports, 2u);
    EXPECT_EQ(config->relay_port_range, (std::pair<std::uint16_t, std::uint16_t>{49152, 65535}));
    EXPECT_EQ(config->bind, options.bind);
    EXPECT_EQ(config->listen_port, 3478);

    options.map_ports = MapPortsOptions{};
    // With 8 allocations min_relay_ports is expected to be 4, against 2 for 2 allocations.
    options.max_allocations = 8;
    config = portmap_config(options);
    EXPECT_FALSE(config->mapper.gateway);
    EXPECT_EQ(config->mapper.gateway_port, 5351);
    EXPECT_EQ(config->mapper.ssdp, (SocketAddress::v4({239, 255, 255, 250}, 1900)));
    EXPECT_EQ(config->min_relay_ports, 4u);
}

TEST(PortmapLink, EveryEventHasItsLine) {
    // By the Mapped line, these fields are allocationPorts 4, requested 8, method upnp and
    // permanent false.
    const portmap::PortMapStatus status{4, 8, portmap::PortMapMethod::Upnp, false};
    struct Case {
        portmap::MappingEvent event;
        const char* line;  // empty: no line
    };
    // Expected keys appear in alphabetical order; the cancelled failure is the only case that
    // should give no line.
    const Case cases[] = {
        {ev::Cleaned{2, 1}, R"({"event":"portmap","remaining":1,"removed":2,"state":"cleaned","v":1})"},
        {ev::Mapped{{}, status},
         R"({"allocationPorts":4,"event":"portmap","method":"upnp","permanent":false,"requested":8,"state":"mapped","v":1})"},
        {ev::Changed{{}, {3, 4, portmap::PortMapMethod::NatPmp, true}, "ports"},
         R"({"allocationPorts":3,"event":"portmap","method":"natpmp","permanent":true,"reason":"ports","requested":4,)"
         R"("state":"changed","v":1})"},
        {ev::Failed{portmap::MappingReason::TooFewPorts},
         R"({"event":"portmap","reason":"too-few-ports","state":"failed","v":1})"},
        {ev::Failed{portmap::MappingReason::Cancelled}, ""},
        {ev::Lost{portmap::MappingReason::Expired}, R"({"event":"portmap","reason":"expired","state":"lost","v":1})"},
        {ev::Restored{1}, R"({"event":"portmap","restored":1,"state":"restored","v":1})"},
        {ev::Released{6, 0}, R"({"event":"portmap","remaining":0,"removed":6,"state":"released","v":1})"},
    };
    for (const auto& c : cases) {
        auto line = mapping_event_json(c.event);
        if (std::string(c.line).empty()) {
            EXPECT_FALSE(line);
            continue;
        }
        // Asserting here stops the test before an absent line would be dereferenced.
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(write_json(*line), c.line);
    }
}

}  // namespace
}  // namespace vemo
