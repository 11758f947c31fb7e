/*
 * Splits PEM text into labelled sections and decodes each body from base64 into DER bytes.
 * PemReader holds the unread rest of the text as a view, so the text must outlive the reader. Each
 * call to next() skips lines up to a BEGIN line, gathers the body lines up to the matching END
 * line and decodes them. Every malformed case becomes a PemError, and pem_error_text gives its
 * fixed message.
 */
#include "service/control/pem.hpp"

#include "common/base64.hpp"

namespace vemo::control {
namespace {

constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Takes one line off the front of `rest` (LF, CRLF or a lone CR ends it).
std::string_view take_line(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != '\n' && rest[i] != '\r') ++i;
    std::string_view line = rest.substr(0, i);
    if (i < rest.size()) {
        // A CR directly followed by LF counts as one line end: "ab\r\ncd" yields "ab" and leaves
        // "cd", while a lone CR or LF is consumed by itself.
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') ++i;
        ++i;
    }
    rest.remove_prefix(i);
    return line;
}

// The label of a "-----BEGIN label-----" or "-----END label-----" line.
std::optional<std::string_view> label_of(std::string_view line, std::string_view prefix) {
    // The length check keeps the subtraction below from wrapping: "-----BEGIN X-----" gives the
    // label "X", and "-----BEGIN -----" gives an empty label.
    if (!line.starts_with(prefix) || !line.ends_with(dashes) || line.size() < prefix.size() + dashes.size())
        return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - dashes.size());
}

}  // namespace

std::string_view pem_error_text(PemError error) {
    switch (error) {
        case PemError::MissingEnd: return "malformed PEM: a section has no END line";
        case PemError::LabelMismatch: return "malformed PEM: END line does not match its BEGIN line";
        case PemError::Base64: return "malformed PEM: section body is not valid base64";
        case PemError::BadLine: return "malformed PEM: bad BEGIN or END line";
    }
    return "malformed PEM";
}

Result<std::optional<PemSection>, PemError> PemReader::next() {
    // Skip explanatory text up to the next BEGIN line.
    std::string_view label;
    for (;;) {
        // Running out of text between sections is the normal end, not an error: the result holds
        // no section.
        if (rest_.empty()) return std::optional<PemSection>{};
        std::string_view line = trim(take_line(rest_));
        if (line.starts_with(begin_prefix)) {
            auto l = label_of(line, begin_prefix);
            if (!l) return PemError::BadLine;
            label = *l;
            break;
        }
        // An END line before any BEGIN line is refused rather than skipped as explanatory text.
        if (line.starts_with(end_prefix)) return PemError::BadLine;
    }

    std::string body;
    for (;;) {
        if (rest_.empty()) return PemError::MissingEnd;
        std::string_view line = trim(take_line(rest_));
        // A BEGIN line inside a body means the current section was never closed.
        if (line.starts_with(begin_prefix)) return PemError::MissingEnd;
        if (line.starts_with(end_prefix)) {
            auto l = label_of(line, end_prefix);
            if (!l) return PemError::BadLine;
            if (*l != label) return PemError::LabelMismatch;
            break;
        }
        // Whitespace inside body lines is dropped as well, so the base64 is decoded as one run.
        for (char c : line)
            if (!is_space(c)) body += c;
    }
    auto der = base64_decode(body, Base64::Standard);
    if (!der) return PemError::Base64;
    return std::optional<PemSection>{PemSection{std::string(label), std::move(*der)}};
}

}  // namespace vemo::control
