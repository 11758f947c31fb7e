/*
 * Builds the pieces the HTTP tests repeat: a store whose owner key is owner_signer's, limits and a
 * clock that keep timing out of the way, signed POST texts, and a one-shot exchange on a fresh
 * connection. signed_post dates requests at fixed_now by default, and FixedWallClock reports that
 * same second, so the two agree. expect_header_order compares reply header names as one ordered
 * list. SaveGate lets a test hold the store's random draws until it releases them.
 */
#pragma once
// What the HTTP tests share: a store with one owner, a server on it, signed request texts and
// the check of the fixed reply headers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "access/store.hpp"
#include "common/random.hpp"
#include "http_harness.hpp"
#include "test_signer.hpp"

namespace vemo::test {

inline constexpr std::string_view node_endpoint = "https://node.example.com";
inline constexpr std::string_view allowed_origin = "https://node.example.com";
inline constexpr std::string_view app_origin = "https://app.example.com";

// Built once on first use and shared by all tests in the process; make_store passes this signer's
// public key to AccessConfig::create.
inline const TestSigner& owner_signer() {
    static TestSigner s(1);
    return s;
}
// A signer other than the one whose key make_store configures.
inline const TestSigner& device_signer() {
    static TestSigner s(2);
    return s;
}

struct StoreOptions {
    bool ready = true;
    bool public_relaying = false;
    std::optional<std::string> state_path;
    std::optional<std::string> audience;
    RandomSource random = os_random;
};

// The options are applied to the config after create has built it. A config error is thrown as
// std::runtime_error, so a bad fixture fails the test outright.
inline AccessStore make_store(const StoreOptions& o = {}) {
    auto config = AccessConfig::create("https://node.example.com/", "https://app.example.com/pair",
                                       owner_signer().pubkey(), Bytes(32, 'k'), o.state_path);
    if (!config) throw std::runtime_error(config.error().message);
    config->ready = o.ready;
    config->public_relaying = o.public_relaying;
    config->audience = o.audience;
    config->status = "Vemo is starting.";
    config->turn_urls = {"turn:203.0.113.5:3478?transport=udp", "turn:203.0.113.5:3478?transport=tcp"};
    return AccessStore(std::move(*config), o.random);
}

// Limits long enough that no test meets one by accident.
inline HttpLimits relaxed_limits() {
    HttpLimits l;
    l.head_timeout = std::chrono::milliseconds(20000);
    l.idle_timeout = std::chrono::milliseconds(20000);
    l.body_timeout = std::chrono::milliseconds(20000);
    l.drain_timeout = std::chrono::milliseconds(500);
    return l;
}

// The wall clock standing at fixed_now; the monotonic clock is the real one, so the server's
// real sleeps and its deadlines agree.
class FixedWallClock final : public Clock {
public:
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    // Always the same instant, however long the test runs.
    WallTime wall() override { return WallTime(std::chrono::seconds(fixed_now)); }
};

inline Clock* fixed_clock() {
    static FixedWallClock clock;
    return &clock;
}

// A signed POST as the owner page sends it.
inline std::string signed_post(std::string_view path, std::string_view body, const TestSigner& signer,
                               std::vector<std::string> extra_headers = {}, std::uint64_t created_at = fixed_now,
                               std::string_view nonce = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnA") {
    // The signed URL is node_endpoint followed by path; with the defaults, every call signs the
    // same time and nonce.
    AuthDraft d = AuthDraft::request(std::string(node_endpoint) + std::string(path), body, created_at, nonce);
    // extra_headers is a copy, so the caller's vector is untouched and its headers come before
    // these two.
    extra_headers.push_back("content-type: application/json");
    extra_headers.push_back("authorization: " + auth_header(signer, d));
    return http_request("POST", path, extra_headers, body);
}

inline std::optional<RawReply> exchange(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    if (!client.send(request)) return std::nullopt;
    return client.read_reply();
}

inline const std::vector<std::string>& fixed_header_names() {
    static const std::vector<std::string> names = {"content-type", "cache-control", "referrer-policy",
                                                   "x-content-type-options", "content-security-policy"};
    return names;
}

// The reply's header names are the fixed ones, then `extra`, then the framing.
inline void expect_header_order(const RawReply& reply, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> expected = fixed_header_names();
    expected.insert(expected.end(), extra.begin(), extra.end());
    if (reply.status != 204) expected.push_back("content-length");
    // connection is expected only when present, so this checks its place at the end rather than
    // its presence. A 200 with extra "allow" and a connection header expects the five fixed names,
    // then allow, content-length and connection.
    if (reply.header("connection")) expected.push_back("connection");
    EXPECT_EQ(reply.names(), expected);
    if (const std::string* v = reply.header("cache-control")) {
        EXPECT_EQ(*v, "no-store");
    }
    if (const std::string* v = reply.header("referrer-policy")) {
        EXPECT_EQ(*v, "no-referrer");
    }
    if (const std::string* v = reply.header("x-content-type-options")) {
        EXPECT_EQ(*v, "nosniff");
    }
    if (const std::string* v = reply.header("content-security-policy")) {
        EXPECT_EQ(*v,
                  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src https:; "
                  "frame-ancestors https:; base-uri 'none'; form-action 'none'");
    }
}

// The sentence is inserted without JSON escaping.
inline std::string error_body(std::string_view sentence) { return R"({"error":")" + std::string(sentence) + R"("})"; }

// Holds the store's random source (and with it a state-file save) until the test opens it.
struct SaveGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool open = false;

    // The lambda's shared_ptr keeps the gate alive as long as the store holds the source. While
    // the gate is armed and not open, a draw sets entered, wakes wait_entered and blocks up to 20
    // seconds for release, then draws anyway.
    static RandomSource source(std::shared_ptr<SaveGate> gate) {
        return [gate](std::span<std::uint8_t> out) {
            std::unique_lock lock(gate->mutex);
            if (gate->armed && !gate->open) {
                gate->entered = true;
                gate->cv.notify_all();
                gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
            }
            // Dropping the lock first keeps the draw itself from blocking arm, wait_entered or
            // release.
            lock.unlock();
            return os_random(out);
        };
    }
    // Order of use: arm, start the action that draws, wait_entered, check, then release.
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
    }
    bool wait_entered() {
        std::unique_lock lock(mutex);
        // False if no draw reached the gate within 20 seconds.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

}  // namespace vemo::test
