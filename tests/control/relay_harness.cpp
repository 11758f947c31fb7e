/*
 * Runs a JavaScript relay and app under node for control-channel tests, and reads what they log.
 * JsRelay starts relay.mjs and reads its JSON-lines log a piece at a time under a mutex; events,
 * replies and connection counts are filters over those lines. answers_at matches the replies the
 * relay saw published against the request ids reported by run_app, and opens each reply with the
 * fixed app identity. TestRuntime runs an io_context on two threads, and RecordingHandler stands
 * in for a node's request handler.
 */
#include "relay_harness.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "app_side.hpp"
#include "common/hex.hpp"
#include "link/identity.hpp"
#include "link/identity_for_tests.hpp"

namespace vemo::test {

// Polls every 10 ms. At the deadline cond is asked once more, so a condition that became true
// during the last sleep still returns true.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

namespace {

// Parses without exceptions and drops lines that are not JSON, such as stray output or a
// half-written line.
std::vector<json> parse_lines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto v = json::parse(line, nullptr, false);
        if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
}

}  // namespace

// Without node no child is started and port_ keeps its default. Otherwise the constructor waits
// for a "listening" line or for the child to exit.
JsRelay::JsRelay(const TempDir& dir, const std::string& name, const std::vector<std::string>& options)
    : log_path_(dir.file(name + ".log")) {
    auto node = find_node();
    if (!node) return;
    std::vector<std::string> argv{*node, source_dir() + "/tests/js/control/relay.mjs"};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv, current_environment(), log_path_, dir.file(name + ".err"));
    // Bounded generously: a loaded machine may take long to start a node process.
    wait_until([&] { return count("listening") > 0 || !child_->running(); }, 30s);
    auto listening = events("listening");
    // The relay exited or never reported a port.
    if (listening.empty()) return;
    port_ = listening[0]["port"].get<std::uint16_t>();
    // tlsPort is optional and is read only when it is a number.
    if (listening[0]["tlsPort"].is_number()) tls_port_ = listening[0]["tlsPort"].get<std::uint16_t>();
}

std::string JsRelay::log_text() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Callers must hold log_mutex_, since this advances log_offset_ and appends to log_lines_. For
// example, at offset 100 with 50 new bytes whose last newline is at index 39, 40 bytes are parsed
// and the offset becomes 140; the 10-byte tail is read again next time.
void JsRelay::read_new_lines() const {
    std::ifstream in(log_path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(log_offset_));
    std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only whole lines: the relay may be writing the last one.
    const auto last = fresh.rfind('\n');
    if (last == std::string::npos) return;
    fresh.resize(last + 1);
    log_offset_ += fresh.size();
    for (auto& l : parse_lines(fresh)) log_lines_.push_back(std::move(l));
}

std::vector<json> JsRelay::lines() const {
    std::lock_guard lock(log_mutex_);
    read_new_lines();
    return log_lines_;
}

std::vector<json> JsRelay::events(const std::string& ev) const {
    std::lock_guard lock(log_mutex_);
    read_new_lines();
    std::vector<json> out;
    for (const auto& l : log_lines_)
        if (l.value("ev", "") == ev) out.push_back(l);
    return out;
}

bool JsRelay::wait_count(const std::string& ev, std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return count(ev) >= n; }, limit);
}

// Groups logged control-reply events by each two-element "e" tag, keyed by the id of the request
// they answer. A reply that carries two such tags is listed under both.
std::map<std::string, std::vector<json>> JsRelay::replies() const {
    std::map<std::string, std::vector<json>> out;
    for (auto& l : events("event"))
        if (l.value("kind", 0) == link::kind_control_reply)
            for (const auto& t : l["tags"])
                if (t.size() == 2 && t[0] == "e" && t[1].is_string()) out[t[1].get<std::string>()].push_back(l);
    return out;
}

std::ostream& operator<<(std::ostream& out, const Answers& a) {
    return out << a.replied << " answered (" << a.succeeded.size() << " with 200, " << a.handled_twice
               << " handled twice)";
}

// The wait is bounded by limit, and its result is ignored: whatever replies have arrived by then
// are counted. Duplicate ids in sent collapse in the set.
Answers answers_at(const JsRelay& relay, const std::vector<std::string>& sent, std::chrono::milliseconds limit) {
    const std::set<std::string> asked(sent.begin(), sent.end());
    auto answered = [&](const std::map<std::string, std::vector<json>>& replies) {
        return static_cast<std::size_t>(
            std::count_if(asked.begin(), asked.end(), [&](const auto& id) { return replies.count(id) > 0; }));
    };
    wait_until([&] { return answered(relay.replies()) == asked.size(); }, limit);
    Answers a;
    for (const auto& [request, lines] : relay.replies()) {
        // Replies to requests this run did not send are skipped.
        if (!asked.count(request)) continue;
        ++a.replied;
        std::set<std::string> handled;  // different replies that are not busy ones
        std::optional<json> success;
        for (const auto& l : lines) {
            link::Event reply;
            reply.pubkey = l.value("pubkey", "");
            reply.content = l.value("content", "");
            const auto content = open_reply(app_identity(), reply);
            // A reply that cannot be opened gets status 0, which is not 429, so it counts as a
            // handled answer.
            const int status = content ? content->value("status", 0) : 0;
            // Keyed by the reply's event id, so the same reply seen twice counts once. Two
            // distinct non-busy replies to one request count as handled twice.
            if (status != 429) handled.insert(l.value("id", ""));
            // Only the first 200 is kept.
            if (status == 200 && !success) success = content;
        }
        a.handled_twice += handled.size() > 1;
        if (success) a.succeeded.push_back(std::move(*success));
    }
    return a;
}

std::vector<json> JsRelay::node_connects() const {
    std::vector<json> out;
    for (auto& l : events("connect"))
        if (l.value("path", "") == "/") out.push_back(l);
    return out;
}

std::size_t JsRelay::closes() const {
    std::size_t n = 0;
    for (auto& l : events("closed"))
        if (l.value("path", "") == "/") ++n;
    return n;
}

bool JsRelay::wait_connects(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([&] { return connects() >= n; }, limit);
}

// i counts from 1, in the order of connect events on path "/". The result is false while fewer
// than i such connects have been logged.
bool JsRelay::closed(std::size_t i) const {
    auto connects = node_connects();
    if (connects.size() < i) return false;
    for (auto& l : events("closed"))
        if (l["conn"] == connects[i - 1]["conn"]) return true;
    return false;
}

// The secret is passed to app.mjs as --secret, so the test can open replies addressed to the app.
const std::string& app_secret_hex() {
    static const std::string hex = std::string(62, '0') + "2a";
    return hex;
}

// Built once, on first use. A secret that fails to decode throws from value().
const link::NodeIdentity& app_identity() {
    static const link::NodeIdentity identity = [] {
        auto secret = hex_decode_fixed<32>(app_secret_hex()).value();
        link::Bytes32 bytes{};
        std::copy(secret.begin(), secret.end(), bytes.begin());
        // The app signs with this secret key directly.
        return link::identity_from_secret_key(bytes).value();
    }();
    return identity;
}

const std::string& app_public_hex() {
    static const std::string key = link::public_key_hex(app_identity());
    return key;
}

// If node is not found, a default AppRun is returned. Otherwise stdout is scanned: "reply" lines
// are kept, "sent" ids are kept once each in order of first appearance, and "resent" and
// "publish-retry" lines are counted.
AppRun run_app(const std::string& relays, const std::string& node_key, const std::vector<std::string>& args,
               std::chrono::milliseconds limit) {
    AppRun run;
    auto node = find_node();
    if (!node) return run;
    std::vector<std::string> argv{*node, source_dir() + "/tests/js/control/app.mjs", "--relay=" + relays,
                                  "--node=" + node_key, "--secret=" + app_secret_hex()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = current_environment();
    options.timeout = limit;
    auto r = run_process(argv, options);
    run.status = r.status;
    run.out = r.out;
    run.err = r.err;
    for (auto& l : parse_lines(r.out)) {
        if (l.value("ev", "") == "reply") run.replies.push_back(l);
        if (l.value("ev", "") == "sent" &&
            std::find(run.sent.begin(), run.sent.end(), l["id"].get<std::string>()) == run.sent.end())
            run.sent.push_back(l["id"].get<std::string>());
        run.resent += l.value("ev", "") == "resent";
        run.publish_retries += l.value("ev", "") == "publish-retry";
    }
    return run;
}

// The work guard keeps run() from returning while the context is idle. Each thread increments
// finished_ when its run() returns.
TestRuntime::TestRuntime() : io_(2), work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] {
            io_.run();
            ++finished_;
        });
}

// Dropping the guard lets run() return once queued work is done. Returns true only if both threads
// finished within limit.
bool TestRuntime::drain(std::chrono::milliseconds limit) {
    work_.reset();
    return wait_until([this] { return finished_.load() == 2; }, limit);
}

TestRuntime::~TestRuntime() {
    drain(3s);
    // This runs after a drain that may have timed out, so stop() forces run() to return and the
    // joins cannot hang.
    io_.stop();
    for (auto& t : threads_) t.join();
}

link::ControlReply RecordingHandler::handle(const link::ControlRequest& request, std::uint64_t) {
    std::lock_guard lock(mutex_);
    calls_.push_back(request);
    // A body field "status" holding an unsigned number is answered with that status, which lets
    // tests provoke refusals such as 429.
    if (const json* status = find_field(request.body, "status"); status && status->is_number_unsigned())
        return {status->get<std::uint16_t>(), json{{"error", "Refused."}}};
    // Once paired_ is set, any other sender gets 403. With no pairing set, every sender gets 200
    // echoing its path and body.
    if (paired_ && request.sender != *paired_) return {403, json{{"error", "Vemo is not paired with you."}}};
    return {200, json{{"ok", true}, {"path", request.path}, {"body", request.body}}};
}

std::size_t RecordingHandler::count_from(const std::string& sender) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.sender == sender; }));
}

std::vector<link::ControlRequest> RecordingHandler::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t RecordingHandler::count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

}  // namespace vemo::test
