#pragma once
// A store on a private temporary state file, with chosen draws, a settable "now" and helpers
// that pair devices and create grants through the routes themselves.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "access/store.hpp"
#include "support/fixed_time.hpp"
#include "support/paths.hpp"
#include "test_keys.hpp"

namespace vemo::test {

inline const ApiError expired = api_error(403, "Call access has expired.");

inline const std::string owner_key_text() { return key_hex(1000); }
inline const Bytes& test_secret() {
    static const Bytes secret = to_bytes("a shared TURN secret of 32 bytes or more");
    return secret;
}

// Draws that count up, so every token differs; fail() makes the next draws fail.
struct Draws {
    std::uint64_t counter = 0;
    bool failing = false;
    RandomSource source();
};

class AccessFixture : public ::testing::Test {
protected:
    AccessFixture();

    ApiResult call(std::string_view path, std::string_view caller, const json& body);

    // The code of a new pairing offer made by the owner.
    std::string offer_code();
    // A device paired through an owner's offer and its claim; returns the pairing id.
    std::string pair_device(const std::string& device);
    // A grant for the pairing's scope; returns the grant token.
    std::string make_grant(const std::string& pairing, const std::string& device, const std::string& scope);
    // Members added by the owning device through "/v1/grants/devices".
    void add_members(const std::string& pairing, const std::string& device, const std::string& token,
                     const std::vector<std::string>& keys, bool seal = false);

    // Saving fails while the state file's folder is reached through a symbolic link; the file
    // itself stays readable.
    void break_saving();
    void mend_saving();
    std::string file_text() const;

    TempDir dir;
    std::string state_dir;
    std::string state_path;
    std::shared_ptr<Draws> draws = std::make_shared<Draws>();
    AccessStore store;
    std::uint64_t now = fixed_now;
    std::string owner = owner_key_text();
    std::uint64_t revision = 1;
};

// Every field of the store that a route may change, in a comparable form.
std::string snapshot(const AccessStore& store);
// The part of it that the state file holds: pairings, grants with their members, the endpoint.
std::string saved_snapshot(const AccessStore& store);

#define EXPECT_API_ERROR(result, code, text)        \
    do {                                            \
        auto&& r_ = (result);                       \
        ASSERT_FALSE(r_.has_value()) << r_->dump(); \
        EXPECT_EQ(r_.error().status, (code));       \
        EXPECT_EQ(r_.error().message, (text));      \
    } while (0)

}  // namespace vemo::test
