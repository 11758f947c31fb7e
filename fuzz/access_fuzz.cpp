// libFuzzer target over the access routes, whose bodies come from owners, paired devices and
// (for the public credentials route) anyone. Each input is a sequence of requests against a
// fresh in-memory store that already holds one paired device with one grant and one open
// pairing offer. After every request the answer must be a JSON object or an error with a
// known status and a sentence, and the store must still encode to a state file that reads
// back with the same pairings and grants.
//
// Input: lines "RCT{json}": R picks the route, C the caller (owner, the paired device, a
// stranger, a second device, a grant member), T moves the clock on by T%64 * 5 seconds. In the
// JSON text $P, $T, $S, $C, $D, $E, $M and $O stand for the pairing id, the grant token, its
// scope, the open offer's code and the keys of the device, the second device, the member and
// the owner. An input that starts with "{" is read as a state file instead. Built by
// scripts/fuzz.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "access/store.hpp"
#include "check.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"

using namespace vemo;

using vemo::fuzz::check;

namespace {

// A valid x-only public key: hashes of a counter until one is a curve point.
std::string key(int i) {
    for (int attempt = 0;; ++attempt) {
        auto text = hex_encode(sha256(as_bytes("fuzz key " + std::to_string(i) + "/" + std::to_string(attempt))));
        if (is_valid_xonly_key(text)) return text;
    }
}

constexpr std::string_view routes[] = {
    "/v1/pairings", "/v1/pairings/list", "/v1/pairings/claim", "/v1/pairings/remove", "/v1/pairings/remove-self",
    "/v1/grants",   "/v1/grants/remove", "/v1/grants/vouch",   "/v1/grants/devices",  "/v1/credentials",
    "public",       "/v1/unknown",
};

std::string offer_code(const ApiResult& offer) {
    check(offer.has_value());
    std::string url = (*offer)["url"];
    auto text = base64_decode(url.substr(url.find("#vemo=") + 6), Base64::UrlSafe);
    check(text.has_value());
    auto value = parse_json(as_text(*text));
    check(value.has_value());
    return (*value)["code"].get<std::string>();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

bool known_status(int status) {
    for (int s : {400, 401, 403, 404, 409, 413, 429, 503})
        if (status == s) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An input that starts with "{" is a state file's text: reading it refuses or accepts,
    // and what it accepts holds no more than the file may.
    if (size > 0 && data[0] == '{') {
        auto saved = decode_access_state(std::string_view(reinterpret_cast<const char*>(data), size));
        if (saved) check(saved->version == 1 && saved->pairs.size() <= max_pairings);
        return 0;
    }
    static const Bytes secret = to_bytes("a shared TURN secret of 32 bytes or more");
    static const std::string owner = key(0), device = key(1), stranger = key(2), second = key(3), member = key(4);

    auto config = AccessConfig::create("https://node.example", "https://app.example/j/", owner, secret, std::nullopt);
    check(config.has_value());
    config->ready = true;
    config->public_relaying = true;
    config->turn_urls = {"turn:node.example:3478?transport=udp"};
    std::uint64_t counter = 0;
    AccessStore store(std::move(*config), [&counter](std::span<std::uint8_t> out) {
        ++counter;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((counter >> (8 * (i % 8))) ^ i);
        return true;
    });
    std::uint64_t now = 1'700'000'000;

    auto claim = handle_access_request(
        store, "/v1/pairings/claim", device,
        {{"code", offer_code(handle_access_request(store, "/v1/pairings", owner, json::object(), now))}}, now);
    check(claim.has_value());
    const std::string pairing = (*claim)["id"];
    const std::string scope = hex_encode(sha256(as_bytes("fuzz scope")));
    auto grant = handle_access_request(store, "/v1/grants", device, {{"pairing", pairing}, {"scope", scope}}, now);
    check(grant.has_value());
    const std::string token = (*grant)["token"];
    const std::string open_code = offer_code(handle_access_request(store, "/v1/pairings", owner, json::object(), now));

    std::string_view input(reinterpret_cast<const char*>(data), size);
    int requests = 0;
    while (!input.empty() && requests < 16) {
        auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.size() < 3) continue;
        ++requests;
        std::string_view route = routes[static_cast<unsigned char>(line[0]) % std::size(routes)];
        const std::string* callers[] = {&owner, &device, &stranger, &second, &member};
        const std::string& caller = *callers[static_cast<unsigned char>(line[1]) % std::size(callers)];
        now += static_cast<std::uint64_t>(static_cast<unsigned char>(line[2]) % 64) * 5;

        std::string text(line.substr(3));
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$P", pairing},
                                {"$T", token},
                                {"$S", scope},
                                {"$C", open_code},
                                {"$D", device},
                                {"$E", second},
                                {"$M", member},
                                {"$O", owner}})
            text = replace_all(std::move(text), from, to);
        auto body = parse_json(text);
        if (!body) continue;

        ApiResult result = route == "public" ? issue_public_credentials(store, *body, now)
                                             : handle_access_request(store, route, caller, *body, now);
        if (result) {
            check(result->is_object());
        } else {
            check(known_status(result.error().status));
            check(!result.error().message.empty());
        }

        auto encoded = encode_access_state(store);
        check(encoded.has_value());
        auto saved = decode_access_state(*encoded);
        check(saved.has_value());
        check(saved->pairs.size() == store.pairs.size());
        check(saved->grants.size() == store.grants.size());
        check(saved->transport_endpoint == store.config.transport_endpoint);
    }
    return 0;
}
