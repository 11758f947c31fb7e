#pragma once
// A throw-away PKI for TURN over TLS, made with the openssl command in a test's folder: a root
// CA, an intermediate CA and a server certificate for one DNS name (and 127.0.0.1), with the
// full chain file a server is given (server certificate, then the intermediate).
#include <string>

#include "support/paths.hpp"

namespace vemo::relay::test {

struct RelayPki {
    std::string root_cert;   // what clients trust
    std::string full_chain;  // server certificate then intermediate
    std::string server_key;
    std::string other_key;      // a valid key that belongs to no certificate here
    std::string encrypted_key;  // server_key under a pass phrase
};

// Empty paths (and a test failure) when openssl fails.
RelayPki make_relay_pki(const vemo::test::TempDir& dir, const std::string& server_name);

}  // namespace vemo::relay::test
