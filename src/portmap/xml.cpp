/*
 * Parses XML text in one forward pass: run() hands each '<' to markup() and every other run of
 * bytes to character_data(). Start tags push onto a stack of open elements, and end tags pop the
 * innermost one and attach it to its parent, or make it the root. References in character data are
 * resolved, while CDATA is appended as it stands. The limits are checked as elements open and as
 * text grows. The query helpers then search the finished tree by local name.
 */
#include "portmap/xml.hpp"

#include <cstdint>

#include "portmap/http_response.hpp"

namespace vemo::portmap {

namespace {

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts letters, digits, '-', '.', ':' and '_', and needs the part after the last ':' to start
// with a letter or '_'. For example, "s:Envelope" passes, while "s:1x" and "a:" fail.
bool is_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
    auto colon = name.rfind(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return !local.empty() && (is_letter(local.front()) || local.front() == '_');
}

std::string_view local_name(std::string_view name) {
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range. For example, 0xE9 is below
// 0x800, so it becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point of a numeric reference's name ("#65", "#x41", with one optional "+").
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
    // Drops the '#'. Only a lower-case 'x' switches to hexadecimal, so the 'X' of "#X41" fails as
    // a digit and the reference is refused.
    name.remove_prefix(1);
    int base = 10;
    if (!name.empty() && name.front() == 'x') {
        base = 16;
        name.remove_prefix(1);
    }
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : name) {
        int d = is_digit(c)                          ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Checked after every digit, so a long run of digits stops before the 64-bit value could
        // overflow.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // Zero and the surrogate range are not characters, so "#0" and "#xD800" are refused.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Character data with its entity references resolved, appended to `out`.
std::optional<XmlDetail> append_character_data(std::string& out, std::string_view data) {
    // Each pass copies up to the next '&', resolves the reference that ends at the next ';', and
    // drops both from `data`. With no '&' left, the rest is copied and nullopt means success. For
    // example, "a&lt;b" appends "a", then '<', then "b".
    for (;;) {
        auto amp = data.find('&');
        out.append(data.substr(0, amp));
        if (amp == std::string_view::npos) return std::nullopt;
        auto semi = data.find(';', amp + 1);
        if (semi == std::string_view::npos) return XmlDetail("unterminated entity");
        std::string_view name = data.substr(amp + 1, semi - amp - 1);
        // Any name longer than 10 bytes is refused before the lookup.
        if (name.size() > 10) return XmlDetail("unknown entity");
        if (name == "lt")
            out.push_back('<');
        else if (name == "gt")
            out.push_back('>');
        else if (name == "amp")
            out.push_back('&');
        else if (name == "quot")
            out.push_back('"');
        else if (name == "apos")
            out.push_back('\'');
        else if (!name.empty() && name.front() == '#') {
            auto cp = numeric_reference(name);
            if (!cp) return XmlDetail("unknown entity");
            append_utf8(out, *cp);
        } else {
            return XmlDetail("unknown entity");
        }
        data.remove_prefix(semi + 1);
    }
}

// The attributes of a start tag after its name: each white space, a name, "=", a quoted value
// without "<". White space before the tag's end is allowed, as XML allows it.
bool check_attributes(std::string_view rest) {
    // At least one white space character must come before every attribute, so `a="1"b="2"` fails
    // at the second name. White space may surround '='. Values are only checked, never kept.
    std::size_t at = 0;
    auto skip_space = [&] {
        std::size_t from = at;
        while (at < rest.size() && is_tag_space(rest[at])) ++at;
        return at > from;
    };
    for (;;) {
        bool spaced = skip_space();
        // Reaching the end right after a value, or after trailing white space, is success. An
        // empty rest passes as well.
        if (at == rest.size()) return true;
        if (!spaced) return false;
        std::size_t name_start = at;
        while (at < rest.size() && !is_tag_space(rest[at]) && rest[at] != '=') ++at;
        if (!is_name(rest.substr(name_start, at - name_start))) return false;
        skip_space();
        if (at == rest.size() || rest[at] != '=') return false;
        ++at;
        skip_space();
        if (at == rest.size() || (rest[at] != '"' && rest[at] != '\'')) return false;
        char quote = rest[at++];
        auto close = rest.find(quote, at);
        if (close == std::string_view::npos) return false;
        // '<' inside a value is refused. The other kind of quote may appear, such as an apostrophe
        // inside double quotes.
        if (rest.substr(at, close - at).find('<') != std::string_view::npos) return false;
        at = close + 1;
    }
}

// State of one parse: pos_ is the next unread byte of text_ and open_ holds the started but
// unclosed elements, innermost last. root_ is set once the outermost element closes, and elements_
// counts start tags against max_xml_elements.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<XmlElement, XmlDetail> run() {
        // A UTF-8 byte order mark is skipped only at the very start.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        while (pos_ < text_.size()) {
            // Each step either consumes a whole construct and advances pos_, or returns the
            // refusal that ends the parse.
            std::optional<XmlDetail> failure = text_[pos_] == '<' ? markup() : character_data();
            if (failure) return *failure;
        }
        // Input that ends inside an element is reported as unclosed, even when no root was
        // finished.
        if (!open_.empty()) return XmlDetail("unclosed element");
        if (!root_) return XmlDetail("no root element");
        return std::move(*root_);
    }

private:
    // Reads up to the next '<' or the end of the text. Outside any element, only white space is
    // accepted. Inside one, references are resolved into the innermost open element's text. The
    // limit is checked after appending, so it bounds the total text of that element across all its
    // pieces.
    std::optional<XmlDetail> character_data() {
        auto lt = text_.find('<', pos_);
        std::string_view data = text_.substr(pos_, lt == std::string_view::npos ? std::string_view::npos : lt - pos_);
        pos_ += data.size();
        if (open_.empty()) {
            if (!trim_white_space(data).empty()) return XmlDetail("text outside the root element");
            return std::nullopt;
        }
        std::string& text = open_.back().text;
        if (auto failure = append_character_data(text, data)) return failure;
        if (text.size() > max_xml_text) return XmlDetail("text too long");
        return std::nullopt;
    }

    // Searches for the closing only after the whole opening, so in "<!-->" the "-->" that overlaps
    // the opening does not count. Nothing in between is examined.
    std::optional<XmlDetail> skip_past(std::string_view opening, std::string_view closing, XmlDetail failure) {
        auto end = text_.find(closing, pos_ + opening.size());
        if (end == std::string_view::npos) return failure;
        pos_ = end + closing.size();
        return std::nullopt;
    }

    bool at(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }

    // Longer prefixes are tested before the shorter ones they overlap: "<!--" and "<![CDATA[" come
    // before the bare "<!" that refuses document type declarations. Anything left is treated as a
    // start tag.
    std::optional<XmlDetail> markup() {
        if (at("<?")) return skip_past("<?", "?>", "unterminated declaration");
        if (at("<!--")) return skip_past("<!--", "-->", "unterminated comment");
        if (at("<![CDATA[")) return cdata();
        if (at("<!")) return XmlDetail("document type declarations are refused");
        if (at("</")) return end_tag();
        return start_tag();
    }

    // The content goes into the text verbatim, without reference resolution. An unterminated
    // section is reported before the check for CDATA outside the root element.
    std::optional<XmlDetail> cdata() {
        constexpr std::string_view opening = "<![CDATA[";
        auto end = text_.find("]]>", pos_ + opening.size());
        if (end == std::string_view::npos) return XmlDetail("unterminated CDATA");
        if (open_.empty()) return XmlDetail("CDATA outside the root element");
        std::string& text = open_.back().text;
        text.append(text_.substr(pos_ + opening.size(), end - pos_ - opening.size()));
        if (text.size() > max_xml_text) return XmlDetail("text too long");
        pos_ = end + 3;
        return std::nullopt;
    }

    // The name runs from after "</" to the first '>', with trailing white space removed. It must
    // match the innermost open element by local name only, so </a:x> closes <b:x>. The finished
    // element then goes to its parent, or becomes the root.
    std::optional<XmlDetail> end_tag() {
        auto gt = text_.find('>', pos_);
        if (gt == std::string_view::npos) return XmlDetail("unterminated tag");
        std::string_view name = text_.substr(pos_ + 2, gt - pos_ - 2);
        while (!name.empty() && is_tag_space(name.back())) name.remove_suffix(1);
        if (!is_name(name)) return XmlDetail("bad element name");
        if (open_.empty()) return XmlDetail("unbalanced end tag");
        if (local_name(name) != open_.back().name) return XmlDetail("mismatched end tag");
        pos_ = gt + 1;
        XmlElement done = std::move(open_.back());
        open_.pop_back();
        attach(std::move(done));
        return std::nullopt;
    }

    // The tag ends at the first '>' outside quotes, so a '>' inside an attribute value does not
    // end it.
    std::optional<XmlDetail> start_tag() {
        std::size_t gt = pos_ + 1;
        char quote = 0;
        for (; gt < text_.size(); ++gt) {
            char c = text_[gt];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (gt >= text_.size()) return XmlDetail("unterminated tag");
        std::string_view inside = text_.substr(pos_ + 1, gt - pos_ - 1);
        // A trailing '/' marks an empty element: "<br/>" is attached at once instead of being
        // pushed onto open_.
        bool empty = !inside.empty() && inside.back() == '/';
        if (empty) inside.remove_suffix(1);
        // The name ends at the first white space, so in "a x='1'" the name is "a" and the rest "
        // x='1'" goes to check_attributes.
        std::size_t name_end = 0;
        while (name_end < inside.size() && !is_tag_space(inside[name_end])) ++name_end;
        std::string_view name = inside.substr(0, name_end);
        if (!is_name(name)) return XmlDetail("bad element name");
        if (!check_attributes(inside.substr(name_end))) return XmlDetail("bad attribute");
        // Any start tag after the root has closed is refused, which keeps the document to one
        // top-level element.
        if (root_) return XmlDetail("more than one root element");
        // The limits are checked before elements_ and pos_ change. Empty elements count against
        // both limits as well.
        if (elements_ >= max_xml_elements) return XmlDetail("too many elements");
        if (open_.size() >= max_xml_depth) return XmlDetail("nested too deeply");
        ++elements_;
        pos_ = gt + 1;
        XmlElement element;
        // Only the local name is kept, so the queries below ignore namespace prefixes.
        element.name = std::string(local_name(name));
        if (empty)
            attach(std::move(element));
        else
            open_.push_back(std::move(element));
        return std::nullopt;
    }

    // With nothing open, the element becomes the root. Otherwise it is appended as the last child
    // of the innermost open element, which keeps document order.
    void attach(XmlElement element) {
        if (open_.empty())
            root_ = std::move(element);
        else
            open_.back().children.push_back(std::move(element));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<XmlElement> open_;
    std::optional<XmlElement> root_;
    std::size_t elements_ = 0;
};

// Depth-first: each element is tested before its children are searched. For trees from parse_xml,
// the depth limit bounds the recursion.
void collect(std::span<const XmlElement> elements, std::string_view name, std::vector<const XmlElement*>& out) {
    for (const auto& e : elements) {
        if (e.name == name) out.push_back(&e);
        collect(e.children, name, out);
    }
}

}  // namespace

// Every call uses a fresh Parser, so no state carries over between documents.
Result<XmlElement, XmlDetail> parse_xml(std::string_view text) { return Parser(text).run(); }

// Looks only at the given list, not below it.
const XmlElement* xml_child(std::span<const XmlElement> elements, std::string_view name) {
    for (const auto& e : elements)
        if (e.name == name) return &e;
    return nullptr;
}

std::vector<const XmlElement*> xml_descendants(std::span<const XmlElement> elements, std::string_view name) {
    std::vector<const XmlElement*> out;
    collect(elements, name, out);
    return out;
}

// nullopt only when there is no errorCode child. An empty errorCode, or one of only white space,
// gives an empty string.
std::optional<std::string> fault_error_code(std::span<const XmlElement> children) {
    const XmlElement* code = xml_child(children, "errorCode");
    if (!code) return std::nullopt;
    return std::string(trim_white_space(code->text));
}

// Every child becomes a pair, whatever its name, and repeated names keep their order.
// Grandchildren are ignored.
std::vector<std::pair<std::string, std::string>> soap_out_arguments(std::span<const XmlElement> children) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(children.size());
    for (const auto& c : children) out.emplace_back(c.name, std::string(trim_white_space(c.text)));
    return out;
}

}  // namespace vemo::portmap
