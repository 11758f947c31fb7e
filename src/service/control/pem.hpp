#pragma once
// PEM text (RFC 7468): "-----BEGIN LABEL-----", base64 lines, "-----END LABEL-----". Text
// between sections is explanatory and skipped. Pure: text in, sections or an error out.
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace vemo::control {

struct PemSection {
    std::string label;
    Bytes der;
};

enum class PemError {
    MissingEnd,     // input ends, or another BEGIN line comes, before the END line
    LabelMismatch,  // the END line names another label than its BEGIN line
    Base64,         // the body is not standard padded base64
    BadLine,        // a BEGIN or END line without its closing dashes, or an END line outside a section
};

// The reader's own text for an error.
std::string_view pem_error_text(PemError error);

// Reads sections one after another, so a caller can stop at the first one it refuses.
class PemReader {
public:
    explicit PemReader(std::string_view text) : rest_(text) {}

    // The next section; nullopt at the end of the text.
    Result<std::optional<PemSection>, PemError> next();

private:
    std::string_view rest_;
};

}  // namespace vemo::control
