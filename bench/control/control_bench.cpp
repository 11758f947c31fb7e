// The control channel's speed: the round trip of one control request from the app through a
// loopback Nostr relay (tests/js/control/relay.mjs) to the node and back, with p50 and p99;
// the control requests the control task answers per second on its own (key agreement,
// decryption, handler, encryption and signing), without the network; and what a flood costs:
// a refused event in the control task (the addressed check and the signature check that every
// event now gets before it is counted) and a forwarded event in a relay session, handled or
// dropped unread.
//
// The node answers at most 64 requests per wall-clock second, 16 per sender, by design, so the
// round-trip benchmark sends at most 60 in any one second from four app keys and waits outside
// the timed part.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "link/control.hpp"
#include "link/identity.hpp"
#include "link/nip44.hpp"
#include "link/relay_set.hpp"
#include "service/control/control_task.hpp"
#include "service/control/relay_session.hpp"
#include "service/control/relay_stream.hpp"
#include "service/control/signalling.hpp"

namespace vemo::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct EchoHandler : link::ControlHandler {
    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t) override {
        return {200, json{{"ok", true}, {"path", request.path}}};
    }
};

const link::NodeIdentity& node_identity() {
    static const link::NodeIdentity id = link::derive_identity(as_bytes(std::string(32, 'n'))).value();
    return id;
}
const link::NodeIdentity& app_identity(int device = 0) {
    static const std::vector<link::NodeIdentity> ids = [] {
        std::vector<link::NodeIdentity> out;
        for (char c : {'a', 'b', 'c', 'd'}) out.push_back(link::derive_identity(as_bytes(std::string(32, c))).value());
        return out;
    }();
    return ids.at(static_cast<std::size_t>(device));
}

link::Event make_request(std::uint64_t now, int n, int device = 0) {
    const auto& app = app_identity(device);
    auto key = link::conversation_key(app, node_identity().public_key_hex()).value();
    link::Bytes32 nonce{};
    os_random(nonce);
    std::string plain = write_json(json{{"v", 1}, {"path", "/v1/credentials"}, {"body", {{"n", n}}}});
    auto payload = link::nip44_encrypt(as_bytes(plain), key, nonce).value();
    link::Tags tags = {{"p", node_identity().public_key_hex()}, {"expiration", std::to_string(now + 30)}};
    return link::sign_event(app, link::kind_control_request, std::move(tags), base64_encode(payload, Base64::Standard),
                            now)
        .value();
}

void BM_ControlRequestsAnswered(benchmark::State& state) {
    auto node = std::make_shared<link::NodeIdentity>(node_identity());
    ControlProcessor processor(node, std::make_shared<EchoHandler>());
    // Each request in a second of its own, so neither the per-second limit nor the reply
    // cache's capacity comes into play: the steady cost of one answered request.
    const std::uint64_t base = 1'800'000'000;
    std::vector<link::Event> requests;
    for (int i = 0; i < 2048; ++i) requests.push_back(make_request(base + i, i));
    std::size_t i = 0, answered = 0;
    for (auto _ : state) {
        if (i == requests.size()) {
            state.PauseTiming();
            processor = ControlProcessor(node, std::make_shared<EchoHandler>());
            i = 0;
            state.ResumeTiming();
        }
        auto reply = processor.process(requests[i], base + i);
        answered += reply.has_value();
        benchmark::DoNotOptimize(reply);
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(answered));
    if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a request was not answered");
}
BENCHMARK(BM_ControlRequestsAnswered);

// Events the control task refuses before counting them, each in a second of its own with a
// fresh processor state: what a flood of them costs per event. Content length in the argument.
void BM_ControlEventRefused(benchmark::State& state, bool signed_by_stranger) {
    auto node = std::make_shared<link::NodeIdentity>(node_identity());
    ControlProcessor processor(node, std::make_shared<EchoHandler>());
    const std::uint64_t base = 1'800'000'000;
    const auto& stranger = app_identity(3);
    const std::string content(static_cast<std::size_t>(state.range(0)), 'A');
    link::Tags tags = {{"p", node_identity().public_key_hex()}, {"expiration", std::to_string(base + 30)}};
    link::Event event = link::sign_event(stranger, link::kind_control_request, tags, content, base).value();
    // Made up: the right id, and a well-formed signature of another event, so the signature
    // check runs to its end before it fails (the costliest made-up event).
    if (!signed_by_stranger)
        event.sig = link::sign_event(stranger, link::kind_control_request, tags, "other", base).value().sig;
    // A signed one is refused as over its sender's share: fill the share first.
    if (signed_by_stranger)
        for (int i = 0; i < 16; ++i) processor.process(event, base);
    std::size_t refused = 0;
    for (auto _ : state) {
        auto reply = processor.process(event, base);
        refused += !reply.has_value();
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    if (refused != static_cast<std::size_t>(state.iterations())) state.SkipWithError("an event was answered");
}
BENCHMARK_CAPTURE(BM_ControlEventRefused, made_up, false)->Arg(200)->Arg(4096)->Arg(21936);
BENCHMARK_CAPTURE(BM_ControlEventRefused, over_its_share, true)->Arg(200)->Arg(21936);

// A forwarded event in a relay session: parsed and queued while within the relay's share, or
// dropped unread beyond it (a flood's excess).
void BM_RelaySessionForwardedEvent(benchmark::State& state, bool within_share) {
    const std::uint64_t now = 1'800'000'000;
    const std::string content(static_cast<std::size_t>(state.range(0)), 'A');
    link::Tags tags = {{"p", node_identity().public_key_hex()}, {"expiration", std::to_string(now + 30)}};
    const link::Event event = link::sign_event(app_identity(3), link::kind_control_request, tags, content, now).value();
    const std::string text = write_json(json::array({"EVENT", control_subscription_id, link::event_to_json(event)}));
    auto sign = [](link::Tags t, std::uint64_t at) {
        return link::sign_event(node_identity(), link::kind_relay_auth, std::move(t), "", at);
    };
    MonoTime mono{};
    std::optional<RelaySession> session;
    auto fresh = [&] {
        session.emplace("wss://relay.example/", subscription_request(node_identity().public_key_hex(), now), sign,
                        SessionLimits{}, now, mono);
        // Beyond the share: use up the burst allowance at this instant.
        if (!within_share)
            for (int i = 0; i < relay_event_burst; ++i) session->on_item(RelayItemKind::Text, text, now, mono);
    };
    fresh();
    std::size_t queued = 0;
    for (auto _ : state) {
        // Within the share each item comes a pace's interval later and in a second of its own.
        if (within_share) mono += std::chrono::seconds(1);
        SessionStep step = session->on_item(RelayItemKind::Text, text, within_share ? now + queued : now, mono);
        queued += step.request.has_value();
        benchmark::DoNotOptimize(step);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    const std::size_t expected = within_share ? static_cast<std::size_t>(state.iterations()) : 0;
    if (queued != expected) state.SkipWithError("unexpected queueing");
}
BENCHMARK_CAPTURE(BM_RelaySessionForwardedEvent, handled, true)->Arg(200)->Arg(21936);
BENCHMARK_CAPTURE(BM_RelaySessionForwardedEvent, dropped_unread, false)->Arg(200)->Arg(21936);

// The loopback relay, started once for the round-trip benchmark.
class LoopbackRelay {
public:
    LoopbackRelay() {
        const char* path_env = std::getenv("PATH");
        std::string node;
        std::string_view rest = path_env ? path_env : "/usr/bin:/bin";
        while (!rest.empty() && node.empty()) {
            auto colon = rest.find(':');
            std::string candidate = std::string(rest.substr(0, colon)) + "/node";
            if (access(candidate.c_str(), X_OK) == 0) node = candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (node.empty()) return;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(VEMO_SOURCE_DIR) + "/tests/js/control/relay.mjs";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            execl(node.c_str(), node.c_str(), script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && read(out_, &c, 1) == 1) line += c;
        auto v = json::parse(line, nullptr, false);
        if (!v.is_discarded() && v.contains("port")) port_ = v["port"].get<std::uint16_t>();
        // The relay keeps writing its log; drain it so it never blocks.
        drain_ = std::thread([fd = out_] {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {}
        });
    }
    ~LoopbackRelay() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (out_ >= 0) close(out_);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::thread drain_;
};

// Reads relay messages until the reply to request_id arrives; false on a stream end.
asio::awaitable<bool> await_reply(RelayStream& app, const std::string& request_id) {
    for (;;) {
        RelayItem item = co_await app.read();
        if (item.kind != RelayItem::Kind::Text) co_return false;
        auto msg = parse_json(item.data);
        if (!msg || !msg->is_array() || msg->size() < 3 || (*msg)[0] != "EVENT") continue;
        auto reply = link::event_from_json((*msg)[2]);
        if (!reply) continue;
        for (const auto& tag : reply->tags)
            if (tag.size() == 2 && tag[0] == "e" && tag[1] == request_id) co_return true;
    }
}

void BM_RoundTripThroughLoopbackRelay(benchmark::State& state) {
    LoopbackRelay relay;
    if (relay.port() == 0) {
        state.SkipWithError("node or the loopback relay is not available");
        return;
    }
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/";

    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto node = std::make_shared<link::NodeIdentity>(node_identity());
    ControlClientConfig config;
    config.local_test = true;
    std::vector<double> samples;
    {
        auto signalling = Signalling::start(io.get_executor(), node, std::make_shared<EchoHandler>(), config);
        signalling.set_relays(link::check_relay_set(node->public_key_hex(), {url}, true).value());

        // The app's own connection and subscription to its replies.
        auto connected = asio::co_spawn(io, connect_relay(url, config), asio::use_future).get();
        if (!connected) {
            state.SkipWithError("the app could not connect");
        } else {
            std::shared_ptr<RelayStream> app(std::move(*connected));
            json keys = json::array();
            for (int d = 0; d < 4; ++d) keys.push_back(app_identity(d).public_key_hex());
            json filter = {{"#p", keys}, {"kinds", json::array({24182})}};
            asio::co_spawn(io, send_with_timeout(*app, write_json(json::array({"REQ", "app", filter}))),
                           asio::use_future)
                .get();
            for (int i = 0; i < 500 && signalling.live_relays() == 0; ++i) std::this_thread::sleep_for(10ms);

            std::uint64_t second = now_unix();
            int in_second = 0, n = 0;
            for (auto _ : state) {
                if (now_unix() != second) {
                    second = now_unix();
                    in_second = 0;
                }
                if (in_second == 60) {  // stay under the node's 64 per second
                    while (now_unix() == second) std::this_thread::sleep_for(5ms);
                    second = now_unix();
                    in_second = 0;
                }
                ++in_second;
                link::Event request = make_request(now_unix(), n, n % 4);  // 15 a second from each key
                ++n;
                std::string message = event_message(request);
                const auto t0 = std::chrono::steady_clock::now();
                auto exchange = [&]() -> asio::awaitable<bool> {
                    if (co_await send_with_timeout(*app, message)) co_return false;
                    co_return co_await await_reply(*app, request.id);
                };
                auto fut = asio::co_spawn(io, exchange(), asio::use_future);
                if (fut.wait_for(5s) != std::future_status::ready || !fut.get()) {
                    state.SkipWithError("no reply within 5 s");
                    break;
                }
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                state.SetIterationTime(seconds);
                samples.push_back(seconds);
            }
            app->close();
        }
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();

    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        auto at = [&](double q) {
            return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
        };
        state.counters["p50_ms"] = at(0.50) * 1000;
        state.counters["p99_ms"] = at(0.99) * 1000;
    }
}
BENCHMARK(BM_RoundTripThroughLoopbackRelay)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::control
