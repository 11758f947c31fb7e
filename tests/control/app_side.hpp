#pragma once
// The app's side of a control request, in C++: what the app publishes and how it reads the
// node's reply. The tests that run the real app use the JavaScript client instead.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "link/event.hpp"
#include "link/identity.hpp"

namespace vemo::test {

// A kind 24181 request to node_key with the given plaintext (normally {"v":1,"path",...}).
link::Event control_request(const link::NodeIdentity& app, const std::string& node_key, std::uint64_t created_at,
                            std::uint64_t expiration, const std::string& plaintext);

// The same with {"v":1,"path":path,"body":body}, created now and expiring 30 s later.
link::Event control_request(const link::NodeIdentity& app, const std::string& node_key, std::uint64_t now,
                            const std::string& path, const json& body);

// The decrypted content of a reply to `app`, or nullopt when it does not decrypt.
std::optional<json> open_reply(const link::NodeIdentity& app, const link::Event& reply);

}  // namespace vemo::test
