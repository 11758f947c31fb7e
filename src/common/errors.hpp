#pragma once
// Start-up errors. Start-up steps of both services throw; only the service entry turns what
// reaches it into a stop text and an exit status, telling these two types from all others.
#include <exception>
#include <string>
#include <string_view>

namespace vemo {

// A refused setting or option: one fixed English phrase without a final full stop.
class SetupError : public std::exception {
public:
    explicit SetupError(std::string_view message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// The one way every module creates a SetupError.
inline SetupError setup_error(std::string_view message) { return SetupError(message); }

// Supervised mode could not open or keep its router mapping.
class CannotHost : public std::exception {
public:
    const char* what() const noexcept override { return "automatic port opening did not succeed"; }
};

}  // namespace vemo
