/*
 * Sets up the access tests: a store whose config points at a pairings file in a temporary folder,
 * with random draws taken from a counter that the test can make fail. Requests go through
 * handle_access_request with the fixture's own now. The helpers chain offer, claim, grant and
 * member requests the way a device would. Saving can be broken by swapping the state folder for a
 * symbolic link. Two JSON snapshots turn the store's tables into sorted, comparable text.
 */
#include "fixture.hpp"

#include <filesystem>
#include <map>

#include "access/checks.hpp"
#include "common/base64.hpp"
#include "common/hex.hpp"

namespace vemo::test {
namespace {

// Throws rather than returning, so a refused configuration stops the fixture from being built; the
// two TURN URLs differ only in transport.
AccessConfig make_config(const std::string& state_path) {
    auto config = AccessConfig::create("https://node.example", "https://app.example/j/", owner_key_text(),
                                       test_secret(), state_path);
    if (!config) throw std::runtime_error("test configuration refused");
    config->ready = true;
    config->turn_urls = {"turn:node.example:3478?transport=udp", "turn:node.example:3478?transport=tcp"};
    return std::move(*config);
}

}  // namespace

RandomSource Draws::source() {
    // Captures this, so the Draws object must outlive the store that holds this source; the
    // fixture keeps it in a shared_ptr declared before the store.
    return [this](std::span<std::uint8_t> out) {
        if (failing) return false;
        ++counter;
        // Each draw first bumps the counter, then byte i takes byte i % 8 of the counter XOR i;
        // with counter 1, a 3-byte draw gives 1, 1, 2.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((counter >> (8 * (i % 8))) ^ i);
        return true;
    };
}

// Members start in declaration order, so state_dir, state_path and the draws object all exist
// before the store is built.
AccessFixture::AccessFixture()
    : state_dir(dir.file("state")),
      state_path(state_dir + "/pairings.json"),
      store(make_config(state_path), draws->source()) {}

ApiResult AccessFixture::call(std::string_view path, std::string_view caller, const json& body) {
    return handle_access_request(store, path, caller, body, now);
}

std::string AccessFixture::offer_code() {
    auto offer = call("/v1/pairings", owner, json::object());
    EXPECT_TRUE(offer.has_value());
    if (!offer) return {};
    std::string url = (*offer)["url"];
    // Skips the 6 characters of "#vemo=" and decodes the URL-safe Base64 fragment into JSON that
    // holds the code.
    auto text = base64_decode(url.substr(url.find("#vemo=") + 6), Base64::UrlSafe);
    return (*parse_json(as_text(*text)))["code"].get<std::string>();
}

std::string AccessFixture::pair_device(const std::string& device) {
    // Each call makes a fresh owner offer, so pairing one device twice gives two pairings.
    auto claim = call("/v1/pairings/claim", device, {{"code", offer_code()}});
    EXPECT_TRUE(claim.has_value()) << claim.error().message;
    return (*claim)["id"];
}

std::string AccessFixture::make_grant(const std::string& pairing, const std::string& device, const std::string& scope) {
    auto r = call("/v1/grants", device, {{"pairing", pairing}, {"scope", scope}});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return (*r)["token"];
}

void AccessFixture::add_members(const std::string& pairing, const std::string& device, const std::string& token,
                                const std::vector<std::string>& keys, bool seal) {
    // Sends keys in requests of at most 32, each with the next revision, so 63 keys become
    // requests of 32 and 31.
    for (std::size_t i = 0; i < keys.size(); i += 32) {
        json add = json::array();
        for (std::size_t j = i; j < std::min(keys.size(), i + 32); ++j) add.push_back(keys[j]);
        json body = {{"v", 1}, {"pairing", pairing}, {"grant", token}, {"revision", revision++}, {"add", add}};
        if (seal) body["seal"] = true;
        auto r = call("/v1/grants/devices", device, body);
        // A failed assertion here ends only this helper, not the calling test.
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
}

void AccessFixture::break_saving() {
    std::filesystem::create_directories(state_dir);
    // The folder is created first, so the rename has a source even before any save.
    std::filesystem::rename(state_dir, state_dir + ".real");
    std::filesystem::create_directory_symlink(state_dir + ".real", state_dir);
}

void AccessFixture::mend_saving() {
    // Removes only the link, then moves the real folder back.
    std::filesystem::remove(state_dir);
    std::filesystem::rename(state_dir + ".real", state_dir);
}

std::string AccessFixture::file_text() const {
    if (!std::filesystem::exists(state_path)) return "(no file)";
    return read_text_file(state_path);
}

namespace {

// The store's fields as JSON; `saved_only` leaves out what lives in memory alone.
json store_fields(const AccessStore& store, bool saved_only) {
    // Copies a table into a std::map, so its keys dump in sorted order whatever the table's own
    // iteration order.
    auto sorted = [](const auto& table, auto value) {
        std::map<std::string, json> out;
        for (const auto& [k, v] : table) out[k] = value(v);
        return json(out);
    };
    json grants = sorted(store.grants, [&](const GrantRecord& g) {
        json members = json::array();
        for (const auto& m : g.members) members.push_back({m.key, m.expires, m.vouched});
        json fields = {{"pair", g.pair},   {"scope", g.scope},     {"salt", g.salt},    {"token", g.token},
                       {"members", members}, {"expires", g.expires}, {"sealed", g.sealed}};
        if (saved_only) return fields;
        fields["recent"] = sorted(g.recent_devices, [](std::uint64_t t) { return json(t); });
        fields["seen"] = sorted(g.last_seen, [](std::uint64_t t) { return json(t); });
        fields["vouchers"] = sorted(g.vouchers, [](const VoucherWindow& w) { return json{w.window_end, w.count}; });
        return fields;
    });
    json out = {
        {"endpoint", store.config.transport_endpoint ? json(*store.config.transport_endpoint) : json()},
        {"pairs", sorted(store.pairs,
                         [](const Pairing& p) {
                             return json{p.id, p.key, p.created_at};
                         })},
        {"grants", grants},
    };
    if (saved_only) return out;
    out["offers"] = sorted(store.offers, [](std::uint64_t t) { return json(t); });
    out["revisions"] = sorted(store.grant_revisions, [](const GrantRevision& r) { return json{r.revision, r.expires}; });
    return out;
}

}  // namespace

std::string snapshot(const AccessStore& store) { return store_fields(store, false).dump(); }

std::string saved_snapshot(const AccessStore& store) { return store_fields(store, true).dump(); }

}  // namespace vemo::test
