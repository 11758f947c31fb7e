#pragma once
// What the control channel's process tests share: the JavaScript relay and app on loopback,
// a small runtime, a recording handler and bounded waits.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "link/control.hpp"
#include "link/identity.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or the limit passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// tests/js/control/relay.mjs, started with the given options; its log lines parsed as JSON.
class JsRelay {
public:
    JsRelay(const TempDir& dir, const std::string& name, const std::vector<std::string>& options);
    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::uint16_t tls_port() const { return tls_port_; }
    // The URL the node is given; the app connects to app_url() so its connections are told apart.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string app_url() const { return url() + "app"; }

    // The lines written so far, parsed.
    std::vector<json> lines() const;
    // Lines with this "ev".
    std::vector<json> events(const std::string& ev) const;
    std::size_t count(const std::string& ev) const { return events(ev).size(); }
    bool wait_count(const std::string& ev, std::size_t n, std::chrono::milliseconds limit = 10s) const;
    // The node's replies (kind 24182) logged so far, by the request each answers (its "e" tag),
    // in the order logged: a reply the node sent again from its cache appears again.
    std::map<std::string, std::vector<json>> replies() const;

    // The node's connections (path "/"), in the order they were made.
    std::vector<json> node_connects() const;
    std::size_t connects() const { return node_connects().size(); }
    std::size_t closes() const;
    bool wait_connects(std::size_t n, std::chrono::milliseconds limit = 10s) const;
    // Whether the node's i-th connection (from 1) has closed.
    bool closed(std::size_t i) const;
    std::string log_text() const;

private:
    // Reads what the relay has written since the last call (whole lines only) and parses it:
    // tests poll the log while floods write to it, so it is read once, not again at every poll.
    void read_new_lines() const;

    std::string log_path_;
    mutable std::mutex log_mutex_;
    mutable std::uint64_t log_offset_ = 0;
    mutable std::vector<json> log_lines_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
};

struct AppRun {
    int status = -1;
    std::vector<json> replies;
    std::vector<std::string> sent;  // request ids, each once, in the order first published
    std::size_t resent = 0;         // requests published again for want of a reply
    std::size_t publish_retries = 0;  // publications the relay did not acknowledge in time
    std::string out, err;
};

// What the node published to a relay in answer to the app's requests among `sent`, counted where
// the node's part ends, so that a slow app or relay process on a loaded machine never counts as
// a request the node left unanswered. A copy of a request the node has handled is answered from
// its cache with the very same reply event, or not at all, and a busy reply (429) is no answer:
// two different replies other than busy ones mean the node handled the request twice.
struct Answers {
    std::size_t replied = 0;        // requests with a reply
    std::size_t handled_twice = 0;  // requests with two or more different replies, busy ones aside
    std::vector<json> succeeded;    // the content of each request's reply with status 200
};
std::ostream& operator<<(std::ostream& out, const Answers& a);

// Waits (bounded: a node on a machine at a quarter of a two-core CI run's speed, held up behind
// a flood, may answer seconds late) until every request among `sent` has a reply at the relay,
// then tells what the node published for them, the replies opened with the app's key.
Answers answers_at(const JsRelay& relay, const std::vector<std::string>& sent,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// tests/js/control/app.mjs against the relays (comma-separated URLs) for the node's key.
AppRun run_app(const std::string& relays, const std::string& node_key, const std::vector<std::string>& args,
               std::chrono::milliseconds limit = 20s);

// The app's secret key and public key, fixed for the tests, and the identity it signs with.
const std::string& app_secret_hex();
const std::string& app_public_hex();
const link::NodeIdentity& app_identity();

// An io_context on two threads, like the node's runtime.
class TestRuntime {
public:
    TestRuntime();
    // Lets the threads run out of work for a while (so ended tasks clean up), then stops them.
    ~TestRuntime();
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    // Drops the runtime's own work guard and waits for both threads to run out of work:
    // true when nothing was left running.
    bool drain(std::chrono::milliseconds limit);

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<int> finished_{0};
    std::vector<std::thread> threads_;
};

// Answers every request with 200 {"ok":true,"path":…,"body":…} and records it. Given a paired
// key, it answers only that sender so and everyone else 403, as the node answers strangers. A
// request whose body holds "status" is answered with that status and {"error":"Refused."}.
class RecordingHandler : public link::ControlHandler {
public:
    RecordingHandler() = default;
    explicit RecordingHandler(std::string paired) : paired_(std::move(paired)) {}
    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t now) override;
    std::vector<link::ControlRequest> calls() const;
    std::size_t count() const;
    std::size_t count_from(const std::string& sender) const;

private:
    std::optional<std::string> paired_;
    mutable std::mutex mutex_;
    std::vector<link::ControlRequest> calls_;
};

}  // namespace vemo::test
