#include "app_side.hpp"

#include "common/base64.hpp"
#include "link/nip44.hpp"

namespace vemo::test {

link::Event control_request(const link::NodeIdentity& app, const std::string& node_key, std::uint64_t created_at,
                            std::uint64_t expiration, const std::string& plaintext) {
    auto key = link::conversation_key(app, node_key).value();
    link::Bytes32 nonce{};
    os_random(nonce);
    auto payload = link::nip44_encrypt(as_bytes(plaintext), key, nonce).value();
    link::Tags tags = {{"p", node_key}, {"expiration", std::to_string(expiration)}};
    return link::sign_event(app, link::kind_control_request, std::move(tags), base64_encode(payload, Base64::Standard),
                            created_at)
        .value();
}

link::Event control_request(const link::NodeIdentity& app, const std::string& node_key, std::uint64_t now,
                            const std::string& path, const json& body) {
    return control_request(app, node_key, now, now + 30, write_json(json{{"v", 1}, {"path", path}, {"body", body}}));
}

std::optional<json> open_reply(const link::NodeIdentity& app, const link::Event& reply) {
    auto key = link::conversation_key(app, reply.pubkey);
    if (!key) return std::nullopt;
    auto payload = base64_decode(reply.content, Base64::Standard);
    if (!payload) return std::nullopt;
    auto plain = link::nip44_decrypt(*payload, *key);
    if (!plain) return std::nullopt;
    auto value = parse_json(as_text(*plain));
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace vemo::test
