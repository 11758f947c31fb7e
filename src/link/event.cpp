/*
 * Computes NIP-01 event ids by writing the id text by hand, signs and verifies events, writes the
 * compact record form and reads events back from parsed JSON. append_json_string and append_tags
 * produce the one escaping that both event_id_of and event_record_json use, so the id covers the
 * same string bytes that the record form carries. sign_event and verify_event both run
 * check_limits before hashing, then handle the id, then the key and signature. The readers at the
 * end check only shapes and types; limits, hex and signatures are left to verify_event.
 */
#include "link/event.hpp"

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "link/identity.hpp"

namespace vemo::link {
namespace {

// NIP-01 string escaping: quote, backslash and the five short escapes, \u00xx for the other
// control characters, everything else (solidus, DEL, non-ASCII) as its own bytes.
bool append_json_string(std::string& out, std::string_view s) {
    // Invalid UTF-8 makes every caller fail with Encoding, so no id is computed over bytes that
    // are not UTF-8.
    if (!is_valid_utf8(s)) return false;
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    // Unescaped bytes are copied in runs rather than one by one: run marks where the current run
    // began, and each escaped byte first flushes the run before it.
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Bytes 0x20 and above other than quote and backslash pass through unchanged, including
        // every byte of a multi-byte UTF-8 sequence, since those are all 0x80 or more.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0x0f];
        }
    }
    // Flushes the last run; for a string with nothing to escape this is the whole string.
    out.append(s, run, s.size() - run);
    out += '"';
    return true;
}

bool append_tags(std::string& out, const Tags& tags) {
    out += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j) out += ',';
            if (!append_json_string(out, tags[i][j])) return false;
        }
        out += ']';
    }
    out += ']';
    return true;
}

// Applies the per-event limits: content at most 23552 bytes, at most 8 tags, each tag 1 to 3
// strings of at most 256 bytes. An empty tag is refused with TooLarge as well.
LinkStatus check_limits(const Tags& tags, std::string_view content) {
    if (content.size() > max_event_content) return LinkError::TooLarge;
    if (tags.size() > max_event_tags) return LinkError::TooLarge;
    for (const auto& tag : tags) {
        if (tag.empty() || tag.size() > max_tag_strings) return LinkError::TooLarge;
        for (const auto& s : tag)
            if (s.size() > max_tag_string) return LinkError::TooLarge;
    }
    return {};
}

}  // namespace

std::string hex_lower(ByteView bytes) { return hex_encode(bytes); }

LinkResult<Bytes32> decode_hex32(std::string_view text) {
    auto b = hex_decode_fixed<32>(text);
    if (!b) return LinkError::Encoding;
    return *b;
}

LinkResult<Bytes64> decode_hex64(std::string_view text) {
    auto b = hex_decode_fixed<64>(text);
    if (!b) return LinkError::Encoding;
    return *b;
}

// Builds the array [0,pubkey,created_at,kind,tags,content] with no spaces and hashes it: pubkey
// "ab", created_at 5, kind 1, no tags and content "hi" give the text [0,"ab",5,1,[],"hi"]. The
// numbers are written in decimal without quotes.
LinkResult<Bytes32> event_id_of(std::string_view pubkey, std::uint64_t created_at, std::uint64_t kind, const Tags& tags,
                                std::string_view content) {
    std::string text;
    text.reserve(96 + content.size() + tags.size() * 80);
    text += "[0,";
    if (!append_json_string(text, pubkey)) return LinkError::Encoding;
    text += ',';
    text += std::to_string(created_at);
    text += ',';
    text += std::to_string(kind);
    text += ',';
    if (!append_tags(text, tags)) return LinkError::Encoding;
    text += ',';
    if (!append_json_string(text, content)) return LinkError::Encoding;
    text += ']';
    return sha256(as_bytes(text));
}

LinkResult<Bytes32> event_id(const Event& e) { return event_id_of(e.pubkey, e.created_at, e.kind, e.tags, e.content); }

// The auxiliary randomness is drawn before anything else, so a failing source returns Crypto even
// for an event that would break the limits. id and sig are filled only after signing succeeds; on
// any error no event is returned.
LinkResult<Event> sign_event(const NodeIdentity& identity, std::uint16_t kind, Tags tags, std::string content,
                             std::uint64_t created_at, const RandomSource& random) {
    Bytes32 aux{};
    if (!random(aux)) return LinkError::Crypto;
    Event e;
    e.pubkey = identity.public_key_hex();
    e.created_at = created_at;
    e.kind = kind;
    e.tags = std::move(tags);
    e.content = std::move(content);
    if (auto limits = check_limits(e.tags, e.content); !limits) return limits.error();
    auto id = event_id(e);
    if (!id) return id.error();
    auto sig = sign_digest(identity, *id, aux);
    if (!sig) return sig.error();
    e.id = hex_lower(*id);
    e.sig = hex_lower(*sig);
    return e;
}

// The id is recomputed from the fields and compared before the key or signature is decoded, so a
// changed field yields Authenticity without curve work, and the signature is checked against the
// decoded id, which by then equals the computed one.
LinkStatus verify_event(const Event& e) {
    if (auto limits = check_limits(e.tags, e.content); !limits) return limits.error();
    auto computed = event_id(e);
    if (!computed) return computed.error();
    auto id = decode_hex32(e.id);
    if (!id) return id.error();
    if (*id != *computed) return LinkError::Authenticity;
    auto key = decode_hex32(e.pubkey);
    if (!key) return key.error();
    if (!is_valid_xonly_key(*key)) return LinkError::Crypto;
    auto sig = decode_hex64(e.sig);
    if (!sig) return sig.error();
    if (!verify_schnorr(*key, *id, *sig)) return LinkError::Authenticity;
    return {};
}

// Uses the same escaping as the id text, so the size that check_event_size measures is the size of
// what this function writes.
LinkResult<std::string> event_record_json(const Event& e) {
    std::string out;
    out.reserve(320 + e.content.size());
    out += "{\"id\":";
    if (!append_json_string(out, e.id)) return LinkError::Encoding;
    out += ",\"pubkey\":";
    if (!append_json_string(out, e.pubkey)) return LinkError::Encoding;
    out += ",\"created_at\":" + std::to_string(e.created_at);
    out += ",\"kind\":" + std::to_string(e.kind);
    out += ",\"tags\":";
    if (!append_tags(out, e.tags)) return LinkError::Encoding;
    out += ",\"content\":";
    if (!append_json_string(out, e.content)) return LinkError::Encoding;
    out += ",\"sig\":";
    if (!append_json_string(out, e.sig)) return LinkError::Encoding;
    out += '}';
    return out;
}

// A separate bound on the record form: an event within check_limits can still exceed 4096 bytes
// here, since the content alone may be up to 23552.
LinkStatus check_event_size(const Event& e) {
    auto text = event_record_json(e);
    if (!text) return text.error();
    if (text->size() > max_published_event) return LinkError::TooLarge;
    return {};
}

json event_to_json(const Event& e) {
    json tags = json::array();
    // Each tag is pushed as an array of strings, keeping the nesting of the record form.
    for (const auto& tag : e.tags) tags.push_back(tag);
    return json{{"id", e.id},     {"pubkey", e.pubkey},      {"created_at", e.created_at},
                {"kind", e.kind}, {"tags", std::move(tags)}, {"content", e.content},
                {"sig", e.sig}};
}

std::string_view event_json_error_text(EventJsonError e) {
    switch (e) {
        case EventJsonError::Syntax: return "not JSON";
        case EventJsonError::NotAnEvent: return "struct Event";
        case EventJsonError::TooFewElements: return "struct Event with 7 elements";
        case EventJsonError::TooManyElements: return "fewer elements in array";
        case EventJsonError::MissingField: return "missing field";
        case EventJsonError::WrongType: return "invalid type";
    }
    return "";
}

namespace {

bool read_string(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
// Accepts whatever as_u64 accepts; any other value counts as WrongType.
bool read_u64(const json& v, std::uint64_t& out) {
    auto n = as_u64(v);
    if (!n) return false;
    out = *n;
    return true;
}
// The kind must fit in 16 bits; 65536 is refused rather than wrapped.
bool read_kind(const json& v, std::uint16_t& out) {
    auto n = as_u64(v);
    if (!n || *n > 65535) return false;
    out = static_cast<std::uint16_t>(*n);
    return true;
}
// Only the shape is checked: arrays of strings of any count and length; the tag limits wait for
// verify_event.
bool read_tags(const json& v, Tags& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& tag : v) {
        if (!tag.is_array()) return false;
        Tag t;
        t.reserve(tag.size());
        for (const auto& s : tag) {
            if (!s.is_string()) return false;
            t.push_back(s.get<std::string>());
        }
        out.push_back(std::move(t));
    }
    return true;
}

}  // namespace

// In object form all seven keys are looked up before any is read, so a missing key reports
// MissingField even when another key has the wrong type; extra keys are ignored.
Result<Event, EventJsonError> event_from_json(const json& value) {
    Event e;
    if (value.is_object()) {
        static constexpr std::string_view keys[] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
        const json* fields[7];
        for (int i = 0; i < 7; ++i) {
            fields[i] = find_field(value, keys[i]);
            if (!fields[i]) return EventJsonError::MissingField;
        }
        if (!read_string(*fields[0], e.id) || !read_string(*fields[1], e.pubkey) ||
            !read_u64(*fields[2], e.created_at) || !read_kind(*fields[3], e.kind) || !read_tags(*fields[4], e.tags) ||
            !read_string(*fields[5], e.content) || !read_string(*fields[6], e.sig))
            return EventJsonError::WrongType;
        return e;
    }
    // The array form must hold exactly seven values in field order.
    if (value.is_array()) {
        if (value.size() < 7) return EventJsonError::TooFewElements;
        if (value.size() > 7) return EventJsonError::TooManyElements;
        if (!read_string(value[0], e.id) || !read_string(value[1], e.pubkey) || !read_u64(value[2], e.created_at) ||
            !read_kind(value[3], e.kind) || !read_tags(value[4], e.tags) || !read_string(value[5], e.content) ||
            !read_string(value[6], e.sig))
            return EventJsonError::WrongType;
        return e;
    }
    return EventJsonError::NotAnEvent;
}

Result<Event, EventJsonError> parse_event_json(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return EventJsonError::Syntax;
    return event_from_json(*value);
}

// A second tag of the same name fails with Invalid even when the first was well formed, as does a
// tag with only a name or with a third string: ["expiration","5","x"] is refused. The returned
// view points into tags and is valid only while they are.
LinkResult<std::string_view> unique_tag_value(const Tags& tags, std::string_view name) {
    const Tag* found = nullptr;
    for (const auto& tag : tags) {
        if (tag.empty() || tag[0] != name) continue;
        if (found) return LinkError::Invalid;
        found = &tag;
    }
    if (!found || found->size() != 2) return LinkError::Invalid;
    return std::string_view((*found)[1]);
}

}  // namespace vemo::link
