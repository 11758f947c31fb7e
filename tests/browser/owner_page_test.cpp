// The owner page in headless Chromium against real nodes: one whose relay answers its probe
// (ready) and one whose relay exits at once (never ready). The browser side is
// tests/js/browser/owner_page.mjs; it prints one line per check and saves a screenshot of each
// main state of the page under the build tree's tests/artifacts/owner-page.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/key_pair.hpp"
#include "support/node_launch.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

const std::string chromium = "/usr/bin/chromium";

// One standard node with fake_relay as its relay program, started until its status says what
// the test waits for. Other tests bind ports too: a node whose port was taken between the
// choice and its own bind stops at once, and is started again on fresh ports.
class Node {
public:
    Node(const std::string& owner_key, const std::string& relay_mode, const std::string& wanted)
        : launch_({.owner_keys = owner_key, .fake_relay_mode = relay_mode}) {
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            child_.reset();
            std::filesystem::remove(launch_.relay_args_file());
            if (attempt > 0) launch_.pick_ports();
            child_.emplace(launch_.argv(), launch_.env(), launch_.out_file(), launch_.err_file());
            std::string status = test::wait_for_status(launch_.http_port(), wanted, 10s, &*child_);
            // The relay starts only after the node has bound its port, so its arguments file
            // shows that the status came from this node and not from a stranger on the port.
            started_ = status.find(wanted) != std::string::npos && child_->running() &&
                       std::filesystem::exists(launch_.relay_args_file());
            if (!started_)
                failure_ +=
                    "attempt " + std::to_string(attempt + 1) + ": status " + status + ", stop text " + err() + "\n";
        }
    }

    bool started() const { return started_; }
    const std::string& failure() const { return failure_; }
    std::uint16_t port() const { return launch_.http_port(); }

    // Stops the node as a service manager would; its exit status (nullopt: still running).
    std::optional<int> stop() {
        child_->signal(SIGTERM);
        return child_->wait(10s);
    }
    std::string err() const { return launch_.err(); }

private:
    test::NodeLaunch launch_;
    std::optional<test::Child> child_;
    bool started_ = false;
    std::string failure_;
};

TEST(OwnerPageBrowser, PairsShowsAndRemovesDevicesAndRefusesWhatItShould) {
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << chromium << " is not installed (run scripts/setup)";
    auto node_js = test::find_node();
    if (!node_js) GTEST_SKIP() << "node is not installed; the browser driver needs it (run scripts/setup)";
    const std::string modules = test::source_dir() + "/tests/js/node_modules";
    for (const char* package : {"playwright-core", "nostr-tools"})
        if (access((modules + "/" + package + "/package.json").c_str(), R_OK) != 0)
            GTEST_SKIP() << package << " is not installed in tests/js (run scripts/setup)";

    const test::KeyPair owner = test::fresh_key_pair();
    Node ready(owner.public_hex, "answer", "\"ready\":true");
    ASSERT_TRUE(ready.started()) << ready.failure();
    Node waiting(owner.public_hex, "exit", "\"ready\":false");
    ASSERT_TRUE(waiting.started()) << waiting.failure();

    const std::string artifacts = test::binary_dir() + "/tests/artifacts/owner-page";
    std::filesystem::remove_all(artifacts);  // no screenshot of an earlier run stays behind
    json plan = {{"readyPort", ready.port()},
                 {"waitingPort", waiting.port()},
                 {"ownerSecret", owner.secret_hex},
                 {"artifacts", artifacts}};

    test::TempDir scratch;  // the browser's profile and temporary files
    test::ProcessOptions options;
    options.env = test::current_environment();
    options.env.push_back("TMPDIR=" + scratch.path());
    options.timeout = 100s;
    options.cwd = test::source_dir() + "/tests/js/browser";
    auto run = test::run_process({*node_js, options.cwd + "/owner_page.mjs", write_json(plan)}, options);

    std::cout << run.out << "screenshots: " << artifacts << "\n";
    RecordProperty("screenshots", artifacts);
    EXPECT_FALSE(run.timed_out) << "the browser run did not end by itself";
    EXPECT_EQ(run.status, 0) << run.out << "\nrequests seen by the browser's network:\n" << run.err;
    EXPECT_EQ(run.out.find("not ok"), std::string::npos);
    EXPECT_NE(run.out.find(" 0 failed;"), std::string::npos);
    for (const char* shot :
         {"01-starting", "02-not-ready", "03-ready", "05-link-ready", "06-device-list", "09-error-not-owner"})
        EXPECT_TRUE(std::filesystem::exists(artifacts + "/" + shot + ".png")) << shot;

    // The session leaves both nodes running and able to stop cleanly.
    EXPECT_EQ(ready.stop(), std::optional<int>(0)) << ready.err();
    EXPECT_EQ(waiting.stop(), std::optional<int>(0)) << waiting.err();
    EXPECT_EQ(ready.err(), "");
    EXPECT_EQ(waiting.err(), "");
}

}  // namespace
}  // namespace vemo
