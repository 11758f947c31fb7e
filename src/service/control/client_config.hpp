#pragma once
// The settings every relay connection of the node uses: an optional SOCKS5 proxy, the
// local-test flag and the TLS trust store (the built-in public web roots, plus the control CA
// file when one is given).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.hpp"
#include "common/result.hpp"

namespace vemo::control {

using vemo::throw_exception_from_error;

using vemo::SocketAddress;

// A TLS client configuration (trust store, TLS 1.2 and 1.3, server name indication), shared
// by every connection made with it. Its inside is private to the relay stream.
class TlsClientConfig;

// The configuration used when no control CA file is given: the built-in public web roots.
std::shared_ptr<const TlsClientConfig> default_tls_client_config();

struct ControlClientConfig {
    std::optional<SocketAddress> proxy;          // absent: direct connections
    std::shared_ptr<const TlsClientConfig> tls;  // absent: default_tls_client_config()
    bool local_test = false;                     // relay addresses need not be public
};

// Why control_client_config refused its input; `message` is the text the callers show.
struct ControlConfigError {
    std::string message;
};

inline constexpr std::size_t control_ca_file_max_bytes = 262144;
inline constexpr int control_ca_max_certificates = 16;

// Builds the configuration from the local-test flag, the proxy text (empty or absent: none)
// and the control CA file path. Reads the CA file (blocking, once at start).
Result<ControlClientConfig, ControlConfigError> control_client_config(bool local_test,
                                                                      const std::optional<std::string>& socks_proxy,
                                                                      const std::optional<std::string>& ca_file);

// The CA file's checks on bytes already read (size, PEM sections, certificate count); the
// part of control_client_config that needs no file system.
Result<std::shared_ptr<const TlsClientConfig>, ControlConfigError> tls_config_from_ca_pem(std::string_view pem);

// Where the built-in public web roots are read from (Debian's ca-certificates bundle).
inline constexpr const char* builtin_roots_file = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace vemo::control
