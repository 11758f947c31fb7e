// Signed "/v1/credentials" requests against the local HTTP server on the two-worker runtime,
// with 1 to 64 concurrent clients on kept-alive connections: requests per second and p50/p99
// latency. Next to it, the ceiling that one BIP-340 verification per request sets, and the
// signature check alone.
//
// The API limits every caller and every client address to 120 requests a minute, and signers
// that are not paired to 4096 accepted requests a minute, so each iteration sends at most 100
// requests per client and 4000 in all (each client its own key and forwarded address), and the
// server's clock then moves on by a minute, outside the timed part, while the next batch is
// signed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "access/routes.hpp"
#include "http_harness.hpp"
#include "link/event.hpp"
#include "service/owner_api/request_auth.hpp"
#include "support/manual_clock.hpp"
#include "test_signer.hpp"

namespace vemo {
namespace {

using namespace test;

constexpr std::uint64_t start_time = 1'800'000'000;
constexpr int max_requests_per_client = 100;
// Signers that are neither owners nor paired devices share 4096 places in the replay table.
constexpr int max_unknown_requests = 4000;
constexpr int clients_per_grant = 16;
const std::string endpoint = "https://node.example.com";
const std::string nonce_base(43, 'n');

std::string nonce(std::uint64_t n) {
    std::string digits = std::to_string(n);
    return nonce_base.substr(0, 43 - std::min<std::size_t>(digits.size(), 43)) + digits;
}

struct Setup {
    ManualClock clock;
    std::unique_ptr<TestServer> server;
    std::vector<std::unique_ptr<TestSigner>> callers;
    std::vector<std::string> bodies;  // per caller
};

std::unique_ptr<Setup> make_setup(int clients) {
    auto setup = std::make_unique<Setup>();
    TestSigner device(2);
    auto config = AccessConfig::create(endpoint, "https://app.example.com/pair", std::string(64, 'a'), Bytes(32, 'k'),
                                       std::nullopt);
    config->ready = true;
    config->turn_urls = {"turn:203.0.113.5:3478?transport=udp", "turn:203.0.113.5:3478?transport=tcp"};
    AccessStore store(std::move(*config));
    const std::string pairing(43, 'P');
    store.insert_pairing(pairing, Pairing{pairing, device.pubkey(), start_time});
    std::vector<std::string> tokens;
    for (int g = 0; g * clients_per_grant < clients; ++g) {
        std::string scope(64, static_cast<char>('0' + g));
        auto grant = create_grant(store, device.pubkey(), json{{"pairing", pairing}, {"scope", scope}}, start_time);
        tokens.push_back((*grant)["token"]);
    }
    HttpLimits limits;
    setup->clock.set_wall(WallTime(std::chrono::seconds(start_time)));
    setup->server = std::make_unique<TestServer>(std::move(store), limits, &setup->clock);
    for (int i = 0; i < clients; ++i) {
        setup->callers.push_back(std::make_unique<TestSigner>(static_cast<std::uint8_t>(10 + i)));
        setup->bodies.push_back(R"({"grant":")" + tokens[static_cast<std::size_t>(i / clients_per_grant)] + R"("})");
    }
    return setup;
}

void BM_SignedCredentials(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const int requests_per_client = std::min(max_requests_per_client, max_unknown_requests / clients);
    auto setup = make_setup(clients);
    std::vector<std::unique_ptr<RawClient>> connections;
    for (int i = 0; i < clients; ++i) connections.push_back(std::make_unique<RawClient>(setup->server->port()));

    std::vector<double> latencies;
    std::uint64_t sequence = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        state.PauseTiming();
        setup->clock.advance(std::chrono::seconds(61));
        std::uint64_t now = setup->clock.unix_now();
        std::vector<std::vector<std::string>> batches(static_cast<std::size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            const std::string& body = setup->bodies[static_cast<std::size_t>(c)];
            for (int r = 0; r < requests_per_client; ++r) {
                AuthDraft d = AuthDraft::request(endpoint + "/v1/credentials", body, now, nonce(++sequence));
                batches[static_cast<std::size_t>(c)].push_back(
                    http_request("POST", "/v1/credentials",
                                 {"content-type: application/json", "x-forwarded-for: 10.0." + std::to_string(c) + ".1",
                                  "authorization: " + auth_header(*setup->callers[static_cast<std::size_t>(c)], d)},
                                 body));
            }
        }
        std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
        state.ResumeTiming();

        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                auto& conn = *connections[static_cast<std::size_t>(c)];
                auto& out = per_client[static_cast<std::size_t>(c)];
                for (const auto& request : batches[static_cast<std::size_t>(c)]) {
                    auto t0 = std::chrono::steady_clock::now();
                    if (!conn.send(request)) {
                        ++failures;
                        return;
                    }
                    auto reply = conn.read_reply();
                    auto t1 = std::chrono::steady_clock::now();
                    if (!reply || reply->status != 200) {
                        if (failures++ == 0)
                            std::fprintf(stderr, "first failure: %d %s\n", reply ? reply->status : 0,
                                         reply ? reply->body.c_str() : "(no reply)");
                    }
                    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();

        state.PauseTiming();
        for (auto& v : per_client) latencies.insert(latencies.end(), v.begin(), v.end());
        state.ResumeTiming();
    }
    if (failures.load() > 0) state.SkipWithError("some requests were not answered 200");
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * clients * requests_per_client);
}
BENCHMARK(BM_SignedCredentials)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// One BIP-340 verification: with the check outside the store's lock, the two workers can run
// two at a time, so twice this rate is the most the signed routes could ever answer.
void BM_Bip340Verify(benchmark::State& state) {
    TestSigner signer(3);
    auto digest = sha256(as_bytes("vemo"));
    auto sig = hex_decode_fixed<64>(signer.sign(digest));
    auto key = hex_decode_fixed<32>(signer.pubkey());
    for (auto _ : state) benchmark::DoNotOptimize(link::verify_schnorr(*key, digest, *sig));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bip340Verify);

// The whole signature check of one request without the server: base64, JSON, tags, id, signature.
void BM_CheckAuthEvent(benchmark::State& state) {
    TestSigner signer(4);
    const std::string body = R"({"grant":")" + std::string(43, 'G') + R"("})";
    std::string header = auth_header(signer, AuthDraft::request(endpoint + "/v1/credentials", body, start_time));
    AuthTarget target{endpoint, std::nullopt};
    for (auto _ : state) {
        auto checked = check_auth_event(target, "/v1/credentials", body, header, start_time);
        benchmark::DoNotOptimize(checked);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAuthEvent);

}  // namespace
}  // namespace vemo
