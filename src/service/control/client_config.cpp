#include "service/control/client_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/address.hpp"
#include "common/text.hpp"
#include "service/control/pem.hpp"
#include "service/control/tls_client_config.hpp"

namespace vemo::control {
namespace {

// The text of the most recent OpenSSL error, emptying OpenSSL's error queue.
std::string openssl_error_text(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

TlsClientConfig::TlsClientConfig() : context_(boost::asio::ssl::context::tls_client) {
    SSL_CTX* ctx = context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A missing bundle leaves only the control CA certificates trusted: it never widens trust.
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), builtin_roots_file) != 1) ERR_clear_error();
}

std::shared_ptr<const TlsClientConfig> default_tls_client_config() {
    static const std::shared_ptr<const TlsClientConfig> config = std::make_shared<TlsClientConfig>();
    return config;
}

Result<std::shared_ptr<const TlsClientConfig>, ControlConfigError> tls_config_from_ca_pem(std::string_view pem) {
    if (pem.size() > control_ca_file_max_bytes) return ControlConfigError{"Control CA file is too large"};
    auto config = std::make_shared<TlsClientConfig>();
    SSL_CTX* ctx = config->context().native_handle();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // Every certificate of the file is a trust anchor, a private intermediate CA's too: a chain
    // that reaches one of them is trusted without going on to a self-signed root. The setting
    // holds for the whole store, so it would also hold for an intermediate someone added to the
    // system bundle; that bundle normally holds only self-signed roots, for which it changes
    // nothing.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    PemReader reader(pem);
    int certificates = 0;
    for (;;) {
        auto section = reader.next();
        if (!section) return ControlConfigError{std::string(pem_error_text(section.error()))};
        if (!*section) break;
        if ((*section)->label != "CERTIFICATE") continue;
        if (++certificates > control_ca_max_certificates) return ControlConfigError{"Too many control CA certificates"};
        const Bytes& der = (*section)->der;
        const unsigned char* p = der.data();
        ERR_clear_error();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert == nullptr) return ControlConfigError{openssl_error_text("invalid certificate")};
        bool whole = p == der.data() + der.size();
        bool added = whole && X509_STORE_add_cert(store, cert) == 1;
        X509_free(cert);
        if (!whole) return ControlConfigError{"invalid certificate: trailing data"};
        if (!added) return ControlConfigError{openssl_error_text("certificate not added")};
    }
    if (certificates == 0) return ControlConfigError{"No control CA certificate"};
    return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

Result<ControlClientConfig, ControlConfigError> control_client_config(bool local_test,
                                                                      const std::optional<std::string>& socks_proxy,
                                                                      const std::optional<std::string>& ca_file) {
    ControlClientConfig config;
    config.local_test = local_test;
    if (socks_proxy && !socks_proxy->empty()) {
        config.proxy = SocketAddress::parse_scoped(*socks_proxy);
        if (!config.proxy) return ControlConfigError{"invalid socket address syntax"};
    }
    if (!ca_file) {
        // Read the public web roots now, at start-up, rather than on a worker at the first connect.
        default_tls_client_config();
        return config;
    }

    // One byte more than the limit tells a file that is too large from one that just fits.
    int fd = ::open(ca_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ControlConfigError{std::system_category().message(errno)};
    std::string bytes;
    bytes.resize(control_ca_file_max_bytes + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return ControlConfigError{std::system_category().message(e)};
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    auto tls = tls_config_from_ca_pem(bytes);
    if (!tls) return tls.error();
    config.tls = std::move(*tls);
    return config;
}

}  // namespace vemo::control
