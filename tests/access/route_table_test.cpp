// The owner route table as its readers see it: the paths the control channel may carry, the
// ones supervised mode serves, exact look-ups, and the open status route's answer.
#include <gtest/gtest.h>

#include <set>

#include "fixture.hpp"

namespace vemo {
namespace {

template <std::size_t N>
std::set<std::string_view> as_set(const std::array<std::string_view, N>& paths) {
    return {paths.begin(), paths.end()};
}

TEST(RouteTable, ControlChannelAndSupervisedPaths) {
    EXPECT_EQ(as_set(owner_paths_where<&OwnerRoute::control>()),
              (std::set<std::string_view>{"/v1/peers", "/v1/grants", "/v1/credentials", "/v1/grants/vouch",
                                          "/v1/pairings/claim", "/v1/grants/devices", "/v1/pairings/remove-self"}));
    EXPECT_EQ(as_set(owner_paths_where<&OwnerRoute::supervised>()),
              (std::set<std::string_view>{"/v1/grants", "/v1/credentials", "/v1/grants/vouch", "/v1/grants/devices"}));
    for (const OwnerRoute& route : owner_routes) {
        SCOPED_TRACE(route.path);
        // Both transports of a carried route end in the signed access API.
        if (route.control || route.supervised) {
            EXPECT_EQ(find_signed_route(route.path), &route);
        }
        if (route.supervised) {
            EXPECT_TRUE(route.control);
        }
        // A row without an operation must be one that a running node answers whole.
        if (!route.operation) {
            EXPECT_EQ(route.node, NodeFollowUp::peer_routes);
        }
        EXPECT_EQ(route.body_limit, route.access == RouteAccess::signed_post ? max_signed_body
                                    : route.access == RouteAccess::open_post ? max_public_body
                                                                             : 0u);
    }
}

TEST(RouteTable, LookUpsAreExact) {
    EXPECT_EQ(find_owner_route("/v1/grants")->operation, &create_grant);
    for (const char* path : {"/v1/grants/", "/V1/grants", "/v1/grants?x", "v1/grants", ""}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_owner_route(path), nullptr);
    }
    EXPECT_NE(find_owner_route("/v1/status"), nullptr);
    EXPECT_EQ(find_signed_route("/v1/status"), nullptr);
    EXPECT_EQ(find_signed_route("/v1/public/credentials"), nullptr);
    EXPECT_EQ(find_signed_route("/v1/peers")->node, NodeFollowUp::peer_routes);
}

class StatusRoute : public test::AccessFixture {};

TEST_F(StatusRoute, ReadsTheHead) {
    const OwnerRoute& status = *find_owner_route("/v1/status");
    store.config.ready = false;
    store.config.status = "Vemo is starting.";
    EXPECT_EQ(
        write_json(*status.operation(store, {}, json(), now)),
        R"({"audience":null,"endpoint":"https://node.example","message":"Vemo is starting.","privateRelay":false,"ready":false})");
    store.config.ready = true;
    store.config.audience = "aud-1";
    EXPECT_EQ(
        write_json(*status.operation(store, {}, json(), now)),
        R"({"audience":"aud-1","endpoint":"https://node.example","message":"Ready to pair with Gallivon.","privateRelay":true,"ready":true})");
}

}  // namespace
}  // namespace vemo
