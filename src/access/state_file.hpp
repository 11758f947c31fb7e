#pragma once
// The private state file: pairings, grants and the owner-set transport endpoint, as one
// compact JSON object. Read once at start-up, rewritten whole (atomically) after every change
// to what it holds. Grant tokens are never written; they are derived again from the secret.
#include <optional>
#include <string>
#include <vector>

#include "access/store.hpp"

namespace vemo {

inline constexpr std::size_t max_state_file_bytes = 131072;

// A grant as the file holds it.
struct Grant {
    std::string pair;
    std::string scope;
    std::string salt;
    std::uint64_t expires = 0;
    bool sealed = false;
    std::vector<MemberEntry> members;
    friend bool operator==(const Grant&, const Grant&) = default;
};

// The file's top record.
struct Saved {
    std::uint64_t version = 1;
    std::vector<Pairing> pairs;
    std::vector<Grant> grants;
    std::optional<std::string> transport_endpoint;
};

// URL-safe unpadded base64 of HMAC-SHA256(secret, "vemo-grant-v1:" pair ":" scope ":" salt).
std::string derive_grant_token(ByteView secret, std::string_view pair, std::string_view scope, std::string_view salt);

// The file's text for the store as it is now; nullopt when it cannot be written or is larger
// than the file may be.
std::optional<std::string> encode_access_state(const AccessStore& store);

// Reads the file's text with every rule of the format; nullopt for anything unreadable.
std::optional<Saved> decode_access_state(std::string_view text);

// Replaces the file at path by bytes: a new private temporary file in the same directory,
// written, flushed, renamed over the file, and the directory flushed. True once the file holds
// the bytes: when only flushing the directory after the rename fails, the new content is what
// the next start reads, so it counts as written. False leaves the previous file in place.
bool write_state_file(const std::string& path, std::string_view bytes, const RandomSource& random);

// Writes the store's state to its state path (nothing to do without one). Failure:
// 503 "Pairing could not be saved.", and the file is as it was, so the caller undoes its change;
// on success the file holds what the store holds.
ApiStatus save_access_state(const AccessStore& store);

// Fills a store's pairings and grants from what was read (grants rebuilt from their salts;
// a grant whose pairing is gone is dropped) and replaces what the tables held.
void apply_access_state(AccessStore& store, Saved saved);

// Loads the state file into a store whose tables are empty; a missing file loads nothing.
// Failure: 503 "Pairings could not be read." or "Pairings are not private."; nothing of the
// file is applied then, and the file is never touched.
ApiStatus load_access_state(AccessStore& store);

}  // namespace vemo
