#pragma once
// Throw-away certificates for TLS tests, made with the openssl command in a test's temporary
// folder: P-256 keys, a root CA, CAs below it and server certificates, each as PEM files.
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace vemo::test {

// The PEM files of one certificate and its private key.
struct CertificateFiles {
    std::string cert;
    std::string key;
};

// Each step runs openssl; a failed run fails the calling test (ADD_FAILURE) and makes ok()
// false, and every later step does nothing then, so a caller checks ok() once at the end.
class CertificateBuilder {
public:
    explicit CertificateBuilder(const TempDir& dir) : dir_(dir) {}

    bool ok() const { return ok_; }

    // A fresh P-256 private key at the path.
    void new_key(const std::string& path);

    // A self-signed CA: <stem>.pem and <stem>.key in the folder.
    CertificateFiles root_ca(const std::string& stem, const std::string& common_name);

    // A CA that issuer signed, allowed to sign server certificates only (path length 0).
    CertificateFiles intermediate_ca(const std::string& stem, const std::string& common_name,
                                     const CertificateFiles& issuer, int serial);

    // A server certificate for one DNS name (and 127.0.0.1 too when loopback_ip) that issuer
    // signed: <stem>.pem and, unless key_path is given, <stem>.key.
    CertificateFiles server(const std::string& stem, const std::string& dns_name, const CertificateFiles& issuer,
                            int serial, bool loopback_ip = false, const std::string& key_path = "");

    // The key at `in`, encrypted with AES-256 under the pass phrase, written to `out`.
    void encrypt_key(const std::string& in, const std::string& out, const std::string& pass_phrase);

private:
    void openssl(const std::vector<std::string>& args);
    std::string file(const std::string& name) const { return dir_.file(name); }

    const TempDir& dir_;
    bool ok_ = true;
};

}  // namespace vemo::test
