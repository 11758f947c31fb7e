#pragma once
// The inside of TlsClientConfig, for the relay stream only (it pulls in Asio's TLS layer).
#include <boost/asio/ssl/context.hpp>

#include "service/control/client_config.hpp"

namespace vemo::control {

class TlsClientConfig {
public:
    TlsClientConfig();
    // OpenSSL contexts are safe to share once set up; Asio wants a non-const one for streams.
    boost::asio::ssl::context& context() const { return context_; }

private:
    mutable boost::asio::ssl::context context_;
};

}  // namespace vemo::control
