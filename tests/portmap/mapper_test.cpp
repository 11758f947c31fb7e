/*
 * Checks Mapper::create and request validation without any gateway traffic: which descriptions and
 * options are accepted, which configured gateways are rejected, and when the default-route
 * callback is used. The epoch rule is tested first on fixed numbers through epoch_shows_restart,
 * then through check_gateway_epoch driven by a manual clock. Every create gets either a configured
 * gateway or a route callback, so no result depends on the host's routes.
 */
#include <gtest/gtest.h>

#include "portmap/mapper.hpp"
#include "support/manual_clock.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono;

MapperConfig loopback_config() {
    MapperConfig config;
    config.gateway = Ipv4Octets{127, 0, 0, 1};
    return config;
}

// Reduces a create result to "ok" or its error text, so each table row can state its outcome as
// one string.
std::string error_text(const Result<Mapper, PortMapError>& r) { return r ? "ok" : r.error().text(); }

TEST(Mapper, Descriptions) {
    // Accepted descriptions have at most 64 characters from letters, digits, space, underscore,
    // hyphen and period; 65 characters, an empty string, a slash, a tab or UTF-8 bytes all give
    // the description error.
    const std::pair<std::string, const char*> cases[] = {
        {"vemo relay", "ok"},
        {std::string(64, 'a'), "ok"},
        {"under_score-hyphen.stop 09", "ok"},
        {std::string(65, 'a'), "invalid request (description)"},
        {"", "invalid request (description)"},
        {"vemo/relay", "invalid request (description)"},
        {"vemo\trelay", "invalid request (description)"},
        {"r\xC3\xA9lais", "invalid request (description)"},
    };
    for (const auto& [description, expected] : cases) {
        MapperConfig config = loopback_config();
        config.description = description;
        EXPECT_EQ(error_text(Mapper::create(std::move(config))), expected) << description;
    }
}

TEST(Mapper, Options) {
    MapperConfig no_methods = loopback_config();
    no_methods.methods.clear();
    EXPECT_EQ(error_text(Mapper::create(std::move(no_methods))), "invalid request (options)");
    MapperConfig no_time = loopback_config();
    no_time.request_timeout = Duration::zero();
    EXPECT_EQ(error_text(Mapper::create(std::move(no_time))), "invalid request (options)");
}

TEST(Mapper, ConfiguredGateways) {
    // Unspecified, broadcast and multicast addresses get the same error as a missing default
    // route.
    const std::pair<Ipv4Octets, const char*> cases[] = {
        {{127, 0, 0, 1}, "ok"},  // local tests reach their gateway on loopback
        {{0, 0, 0, 0}, "no IPv4 default gateway"},
        {{255, 255, 255, 255}, "no IPv4 default gateway"},
        {{224, 0, 0, 1}, "no IPv4 default gateway"},
        {{239, 255, 255, 250}, "no IPv4 default gateway"},
    };
    for (const auto& [gateway, expected] : cases) {
        MapperConfig config;
        config.gateway = gateway;
        bool looked_up = false;
        // The callback records whether create consulted the route lookup, which a configured
        // gateway must never trigger, whether it is accepted or not.
        auto mapper = Mapper::create(std::move(config), [&] {
            looked_up = true;
            return std::optional<DefaultRoute>{};
        });
        EXPECT_EQ(error_text(mapper), expected) << format_ipv4(gateway);
        EXPECT_FALSE(looked_up);
        if (mapper) {
            EXPECT_EQ(mapper->local_address(), (Ipv4Octets{127, 0, 0, 1}));
            EXPECT_FALSE(mapper->route_interface());
            EXPECT_FALSE(mapper->sticky_method());
            EXPECT_FALSE(mapper->last_epoch());
            EXPECT_FALSE(mapper->external_address());
            EXPECT_FALSE(mapper->gateway_restarted());
            EXPECT_TRUE(mapper->method_errors().empty());
        }
    }
}

TEST(Mapper, RouteLookup) {
    // With no gateway configured, create asks the callback: an empty answer gives the
    // missing-route error, and a found route supplies both the gateway and the interface name.
    auto none = Mapper::create(MapperConfig{}, [] { return std::optional<DefaultRoute>{}; });
    EXPECT_EQ(error_text(none), "no IPv4 default gateway");

    auto found = Mapper::create(MapperConfig{}, [] { return std::optional(DefaultRoute{{127, 0, 0, 1}, "lo"}); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gateway(), (Ipv4Octets{127, 0, 0, 1}));
    EXPECT_EQ(found->route_interface(), "lo");
}

TEST(Mapper, RequestValidation) {
    auto mapper = Mapper::create(loopback_config());
    ASSERT_TRUE(mapper);
    // 999 ms is below the one-second minimum and internal port 0 is refused; neither rejection is
    // counted as a method failure.
    MapRequest short_lease{milliseconds(999), 4000, 4000, PortMapProtocol::Udp};
    EXPECT_EQ(mapper->request_mapping(short_lease).error().text(),
              "invalid request (lifetime must be at least one second)");
    MapRequest no_port{seconds(60), 0, 4000, PortMapProtocol::Udp};
    EXPECT_EQ(mapper->request_mapping(no_port).error().text(), "invalid request (internal port)");
    EXPECT_TRUE(mapper->method_errors().empty());
}

TEST(Mapper, EpochRule) {
    // From epoch 1000 after 100 s: 1095 and 1106 pass, while 998 and 999 going back and 1109 and
    // 1200 going ahead count as a restart.
    const std::pair<std::uint32_t, bool> after_100_s[] = {
        {1100, false}, {1095, false}, {998, true}, {999, true}, {1200, true}, {1106, false}, {1109, true},
    };
    for (auto [epoch, restart] : after_100_s) EXPECT_EQ(epoch_shows_restart(1000, epoch, 100), restart) << epoch;
    // Going back one with one second elapsed is tolerated, and equal epochs at zero elapsed or at
    // the top of the 32-bit range are not a restart.
    EXPECT_FALSE(epoch_shows_restart(1000, 999, 1));
    EXPECT_FALSE(epoch_shows_restart(0, 0, 0));
    EXPECT_FALSE(epoch_shows_restart(4294967295u, 4294967295u, 2));
}

TEST(Mapper, EpochCheckUsesTheClockAndKeepsTheFlag) {
    test::ManualClock clock;
    clock.set_monotonic(Instant{} + hours(10));
    const auto pass = [&clock](std::chrono::nanoseconds d) { clock.set_monotonic(clock.monotonic() + d); };
    MapperConfig config = loopback_config();
    config.clock = &clock;
    auto mapper = Mapper::create(std::move(config));
    ASSERT_TRUE(mapper);

    EXPECT_FALSE(mapper->check_gateway_epoch(1000));  // nothing to compare with yet
    pass(seconds(100));
    EXPECT_FALSE(mapper->check_gateway_epoch(1095));
    EXPECT_FALSE(mapper->gateway_restarted());
    pass(seconds(1));
    EXPECT_FALSE(mapper->check_gateway_epoch(1095));  // one second passed, the gateway counted none
    pass(milliseconds(1500));
    // 1.5 s after the last check, 3 lies below 1095, so this reports a restart and stores 3 with
    // the current time.
    EXPECT_TRUE(mapper->check_gateway_epoch(3));  // went back: restarted
    ASSERT_TRUE(mapper->last_epoch());
    EXPECT_EQ(mapper->last_epoch()->seconds, 3u);
    EXPECT_EQ(mapper->last_epoch()->taken_at, clock.monotonic());
    pass(seconds(10));
    // 13 after 10 s from 3 is in line, so this returns false, but the earlier restart flag stays
    // set.
    EXPECT_FALSE(mapper->check_gateway_epoch(13));
    EXPECT_TRUE(mapper->gateway_restarted());  // only the owner clears it
    mapper->clear_gateway_restarted();
    EXPECT_FALSE(mapper->gateway_restarted());
}

TEST(Mapper, EpochCheckWithTheClockGoingBack) {
    test::ManualClock clock;
    clock.set_monotonic(Instant{} + hours(10));
    MapperConfig config = loopback_config();
    config.clock = &clock;
    auto mapper = Mapper::create(std::move(config));
    ASSERT_TRUE(mapper);
    mapper->check_gateway_epoch(500);
    clock.set_monotonic(clock.monotonic() - seconds(30));  // counts as no time passed
    EXPECT_FALSE(mapper->check_gateway_epoch(502));
    // With no time counted, 2 ahead of 500 passes, but 520 is 18 ahead of the stored 502 and marks
    // a restart.
    EXPECT_TRUE(mapper->check_gateway_epoch(520));
}

}  // namespace
}  // namespace vemo::portmap
