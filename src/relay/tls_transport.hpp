#pragma once
// TURN over TLS for the relay program: the server's certificate chain and key, and a
// StreamTransport that runs a non-blocking TLS 1.2/1.3 server session on an accepted socket
// inside the relay's own readiness loop.
#include <memory>
#include <string>

#include "common/result.hpp"
#include "relay/stream_transport.hpp"

namespace vemo::relay {

class TlsServerContext {
public:
    // Loads the PEM certificate chain (leaf first) and the matching private key. The error is
    // one line that names the file and what is wrong with it.
    static Result<std::shared_ptr<TlsServerContext>, std::string> load(const std::string& chain_path,
                                                                       const std::string& key_path);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // A TLS server session over the accepted socket; nullptr when OpenSSL cannot make one.
    std::unique_ptr<StreamTransport> wrap(UniqueFd socket) const;

    struct Impl;

private:
    explicit TlsServerContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::relay
