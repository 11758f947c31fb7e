// The relay's TLS files: which files count, and what a node with them passes to its relay and
// hands to clients. The node reads them from the fixed folder /data/tls, so the process test
// runs the node in a private mount namespace with a tmpfs on /data; the real /data is never
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/json.hpp"
#include "service/turn_settings.hpp"
#include "support/http_client.hpp"
#include "support/key_pair.hpp"
#include "support/node_launch.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

TEST(RelayTlsFiles, BothMustBeRegularFiles) {
    test::TempDir dir;
    auto has = [&] { return relay_tls_files_exist(dir.path()); };
    EXPECT_FALSE(has());
    test::write_text_file(dir.file("fullchain.pem"), "x");
    EXPECT_FALSE(has());
    std::filesystem::create_directory(dir.file("privkey.pem"));
    EXPECT_FALSE(has());  // a folder is no key file
    std::filesystem::remove(dir.file("privkey.pem"));
    test::write_text_file(dir.file("key-elsewhere.pem"), "k");
    std::filesystem::create_symlink(dir.file("key-elsewhere.pem"), dir.file("privkey.pem"));
    EXPECT_TRUE(has());  // links are followed, as certificate folders are usually links
    std::filesystem::remove(dir.file("key-elsewhere.pem"));
    EXPECT_FALSE(has());  // a dangling link is no file
}

struct Run {
    std::string relay_args;
    std::vector<std::string> urls;
};

// Runs a node inside its own mount namespace with /data/tls holding the given files, lets an
// owner, a device and a participant get credentials, and returns the relay's command line and
// the TURN URLs handed out. An empty result means the namespace could not be made.
std::optional<Run> run_with_tls_files(const std::vector<std::string>& files,
                                      const std::vector<std::string>& extra_env) {
    auto owner = test::fresh_key_pair(), device = test::fresh_key_pair(), participant = test::fresh_key_pair();
    test::NodeLaunch launch({.owner_keys = owner.public_hex, .tls_port = true});
    const std::uint16_t http_port = launch.http_port();
    std::string setup = "mount -t tmpfs -o mode=0755 tmpfs /data && mkdir /data/tls";
    for (const auto& f : files) setup += " && echo pem > /data/tls/" + f;
    setup += " && exec \"$0\"";
    test::Child node =
        launch.start(extra_env, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", setup});
    std::string status = test::wait_for_status(http_port, "\"ready\":true", 10s, &node);
    if (status.find("\"ready\":true") == std::string::npos) {
        ADD_FAILURE() << "node did not become ready: " << launch.err();
        return std::nullopt;
    }
    json plan = {{"base", "http://127.0.0.1:" + std::to_string(http_port)},
                 {"endpoint", "https://relay.example.com"},
                 {"owner", owner.secret_hex},
                 {"device", device.secret_hex},
                 {"participant", participant.secret_hex}};
    auto flow = test::run_process({*test::find_node(), test::source_dir() + "/tests/js/service/owner_flow.mjs"},
                                  {.env = {"PATH=/usr/local/bin:/usr/bin:/bin"},
                                   .stdin_text = write_json(plan),
                                   .timeout = 30s,
                                   .cwd = test::source_dir() + "/tests/js"});
    EXPECT_EQ(flow.status, 0) << flow.err;
    Run run;
    run.relay_args = test::read_text_file(launch.relay_args_file());
    if (auto steps = parse_json(flow.out))
        for (const auto& u : (*steps)["credentials"]["urls"]) run.urls.push_back(u.get<std::string>());
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait(10s), 0);
    return run;
}

class RelayTlsNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
        if (!test::find_node()) GTEST_SKIP() << "node is not installed; run scripts/setup";
        if (!std::filesystem::is_directory("/data")) {
            // The mount needs a mount point; an empty one is made for the run and removed after.
            std::error_code ec;
            made_mount_point_ = std::filesystem::create_directory("/data", ec);
            if (!made_mount_point_) GTEST_SKIP() << "no /data mount point and none can be made";
        }
        auto probe = test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}, {});
        if (probe.status != 0) GTEST_SKIP() << "private mount namespaces are not permitted here: " << probe.err;
    }
    void TearDown() override {
        if (made_mount_point_) {
            std::error_code ec;
            std::filesystem::remove("/data", ec);  // only removes it while it is empty
        }
    }
    bool made_mount_point_ = false;
};

// One test for every case: only one process at a time may own the /data mount point.
TEST_F(RelayTlsNamespace, BothFilesTurnTheListenerOnOneIsNotEnoughAndTheGateOnlyAdvertises) {
    auto both = run_with_tls_files({"fullchain.pem", "privkey.pem"}, {});
    ASSERT_TRUE(both);
    EXPECT_NE(both->relay_args.find("--tls-listen\n127.0.0.1:"), std::string::npos) << both->relay_args;
    EXPECT_NE(both->relay_args.find("--tls-cert\n/data/tls/fullchain.pem\n--tls-key\n/data/tls/privkey.pem\n"),
              std::string::npos)
        << both->relay_args;
    ASSERT_EQ(both->urls.size(), 3u);
    EXPECT_EQ(both->urls[2].rfind("turns:relay.example.com:", 0), 0u) << both->urls[2];

    auto one = run_with_tls_files({"fullchain.pem"}, {});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->relay_args.find("--tls-listen"), std::string::npos) << one->relay_args;
    EXPECT_EQ(one->urls.size(), 2u);

    auto gated = run_with_tls_files({"fullchain.pem"}, {"VEMO_TLS_GATE=true"});
    ASSERT_TRUE(gated);
    EXPECT_EQ(gated->relay_args.find("--tls-listen"), std::string::npos);
    ASSERT_EQ(gated->urls.size(), 3u);
    EXPECT_EQ(gated->urls[2].rfind("turns:", 0), 0u);
}

}  // namespace
}  // namespace vemo
