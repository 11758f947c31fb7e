#pragma once
// Control requests (kind 24181) and replies (kind 24182): the addressed-event check, the
// request JSON rules, the handler interface, the reply and the reply cache. Pure: the control
// task that runs them one event at a time lives with the relay connections.
//
// Request content: NIP-44 of {"v":1,"path":<allowed path>,"body":{...}} (body <= 8192 bytes).
// Reply content:   NIP-44 of {"body":...,"status":...,"v":1}, tags p, e, expiration.
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "access/routes.hpp"
#include "link/event.hpp"

namespace vemo::link {

class NodeIdentity;

inline constexpr std::size_t max_control_body = 8192;
// The owner routes that the control channel may carry, taken from the route table.
inline constexpr auto allowed_control_paths = owner_paths_where<&OwnerRoute::control>();
bool is_allowed_control_path(std::string_view path);

// The furthest ahead of the node's clock that an addressed event's expiration may lie: no such
// event passes the check below at or after its expiration, so none lives longer than this.
inline constexpr std::uint64_t max_addressed_lifetime = 90;

// Kind, one "p" tag naming the own key, one readable "expiration" tag within the windows
// (|now - created_at| <= 60, now < expiration <= created_at + 30, expiration <= now + 90),
// then verify_event. Invalid / Expiration / the code of verify_event.
LinkStatus check_addressed_event(const Event& event, std::string_view own_key_hex, std::uint16_t kind,
                                 std::uint64_t now);

// Lent to the handler for one call.
struct ControlRequest {
    std::string id;
    std::string sender;
    std::string path;
    json body;
    std::uint64_t expiration = 0;
};

struct ControlReply {
    std::uint16_t status = 0;
    json body;
};

// Implemented by the owner API. Called synchronously, one request at a time; it must not wait
// on the network.
class ControlHandler {
public:
    virtual ~ControlHandler() = default;
    virtual ControlReply handle(const ControlRequest& request, std::uint64_t now) = 0;
    // Whether a sender whose signature checked out is one of the owner's own (an owner key or
    // a paired device): the control task then spares it the shares that keep everyone else
    // apart. Asked where handle runs, before it, and may take the same locks. nullopt: this
    // handler keeps no such list, and the senders it has answered with success stand in.
    virtual std::optional<bool> is_known_sender(std::string_view /*sender*/) { return std::nullopt; }
};

// 429 {"error":"Vemo is busy. Try again shortly."}
ControlReply busy_reply();

struct ControlCall {
    std::string path;
    json body;
};
// The request JSON rules on decrypted bytes: UTF-8 JSON object, "v" the integer 1, an allowed
// "path", a "body" object of at most 8192 bytes of compact JSON. Encoding or Invalid.
LinkResult<ControlCall> read_control_call(ByteView plaintext);

// Everything a request event must pass after the control task's clock and replay steps: the
// addressed-event check, then open_addressed_request. Any failure means: drop.
LinkResult<ControlRequest> open_control_request(const NodeIdentity& identity, const Event& event, std::uint64_t now);

// The steps after the addressed-event check, for a caller that ran that check itself: key
// agreement with the sender, the content's length (132 to 21936), strict base64, decryption,
// the JSON rules and the expiration tag.
LinkResult<ControlRequest> open_addressed_request(const NodeIdentity& identity, const Event& event);

// Status 200-599, a JSON object body of at most 8192 bytes of compact JSON.
bool is_publishable_reply(const ControlReply& reply);

// The signed, encrypted kind 24182 reply for the request; Invalid when the reply must not be
// published, Crypto without entropy.
LinkResult<Event> seal_control_reply(const NodeIdentity& identity, const ControlRequest& request,
                                     const ControlReply& reply, std::uint64_t now,
                                     const RandomSource& random = os_random);

// Request id -> signed 2xx reply, until the request's expiration. Belongs to the control task.
class ReplayCache {
public:
    static constexpr std::size_t capacity = 1024;

    // Drops every entry whose expiry is at or before now.
    void purge(std::uint64_t now);
    const Event* find(std::string_view request_id) const;
    // Stores only replies with a 2xx status; replaces an entry of the same id.
    void store(const std::string& request_id, const Event& reply, std::uint16_t status, std::uint64_t expiry);
    // While full the handler is not called and the busy reply is sent instead.
    bool full() const { return entries_.size() >= capacity; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Event reply;
        std::uint64_t expiry;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vemo::link
