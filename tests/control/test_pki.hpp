#pragma once
// A throw-away certificate authority and a server certificate for one DNS name, made with the
// openssl command in a test's temporary folder.
#include <string>

#include "support/paths.hpp"

namespace vemo::test {

struct TestPki {
    std::string ca_cert;      // path of the CA certificate (PEM)
    std::string ca_key;       // path of the CA's private key (PEM)
    std::string server_cert;  // path of the server certificate (PEM), signed by the CA
    std::string server_key;   // path of the server's private key (PEM)
};

// Fails the calling test (ADD_FAILURE) and returns nullopt-like empty paths when openssl fails.
TestPki make_test_pki(const TempDir& dir, const std::string& server_name, const std::string& prefix = "");

// A root CA, an intermediate CA it signed, and a server certificate the intermediate signed.
struct TestChain {
    std::string root_cert;          // path of the root certificate (PEM)
    std::string intermediate_cert;  // path of the intermediate certificate (PEM)
    std::string server_cert;        // path of the server certificate alone (PEM)
    std::string server_key;         // path of the server's private key (PEM)
};

// As make_test_pki: empty paths after a failed openssl run.
TestChain make_test_chain(const TempDir& dir, const std::string& server_name);

}  // namespace vemo::test
