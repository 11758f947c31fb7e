/*
 * Parses JSON text through the library's SAX interface into a tree and writes trees compactly in
 * strict mode. StrictBuilder keeps a stack of open containers; each value event is stored in a
 * slot chosen from the innermost one. It records the first failure so parse_json can report its
 * cause. Small typed readers return a field, an unsigned number, a string or an array element
 * without throwing on a wrong type.
 */
#include "common/json.hpp"

#include <set>
#include <vector>

namespace vemo {
namespace {

// Builds a json tree from SAX events, refusing duplicate keys and deep nesting.
class StrictBuilder {
public:
    explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    // Each handler returns true to go on; false stops sax_parse, which then returns false.
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& v) { return put(json(std::move(v))); }
    // Binary values only come from binary formats, so refusing them keeps the tree plain JSON.
    bool binary(json::binary_t&) { return fail(JsonError::Syntax); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Each open object keeps its own set, which catches a key given twice. The key is held until
    // its value arrives through slot.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        if (!f.keys.insert(k).second) return fail(JsonError::DuplicateKey);
        f.pending_key = std::move(k);
        return true;
    }
    // Library syntax errors arrive here, including content after the value, which strict mode
    // reports.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return fail(JsonError::Syntax);
    }

    json root;
    // Holds the first error recorded; it stays empty after a successful parse.
    std::optional<JsonError> error;

private:
    // node points into root's tree. The pointer stays valid because only the innermost container
    // ever gains elements.
    struct Frame {
        json* node;
        std::set<std::string> keys;
        std::string pending_key;
    };

    // Keeps the earliest error, so a later handler call cannot replace the real cause.
    bool fail(JsonError e) {
        if (!error) error = e;
        return false;
    }
    // Picks where the next value goes. At top level that is root. In an array it is a new null
    // element appended at the end. In an object it is the member named by the pending key.
    json* slot() {
        if (stack_.empty()) return &root;
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(nullptr);
            return &f.node->back();
        }
        return &(*f.node)[f.pending_key];
    }
    bool put(json v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(json container) {
        // stack_.size() counts containers already open, so with max_depth 32 the 33rd nested open
        // fails with TooDeep.
        if (stack_.size() >= max_depth_) return fail(JsonError::TooDeep);
        json* s = slot();
        *s = std::move(container);
        stack_.push_back(Frame{s, {}, {}});
        return true;
    }
    bool close() {
        // Pops the finished container so later values go to its parent.
        stack_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
    // The library's reader takes a NUL byte for the end of the text, so whatever follows one
    // would go unread, and it skips a leading byte order mark. Neither is JSON text; a NUL
    // inside a string would have to be escaped.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
        return {in_place_error, JsonError::Syntax};
    StrictBuilder builder(max_depth);
    // strict=true makes anything after the value an error, and ignore_comments=false leaves
    // comments as syntax errors.
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    // A false return with no recorded error is still reported as Syntax.
    if (!ok || builder.error) return {in_place_error, builder.error.value_or(JsonError::Syntax)};
    return {in_place_value, std::move(builder.root)};
}

// Indent -1 gives one line with no added spaces, and ensure_ascii false writes UTF-8 as it is. The
// strict handler throws on invalid UTF-8 rather than replacing it.
std::string write_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }
std::string write_json(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
}

const json* find_field(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Takes either integer kind when non-negative; floats such as 1.0 and negative numbers give
// nullopt.
std::optional<std::uint64_t> as_u64(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string_view> as_string(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

// Returns a static null for a missing element, so callers can chain typed readers without checking
// the index.
const json& array_element(const json& array, std::size_t i) {
    static const json null_value;
    return array.is_array() && i < array.size() ? array[i] : null_value;
}

}  // namespace vemo
