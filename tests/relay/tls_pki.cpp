/*
 * Builds a throw-away PKI in the test folder with the certificate builder: a root CA, an
 * intermediate signed by the root, a server certificate for server_name signed by the
 * intermediate, a spare key and a pass-phrase copy of the server key, then joins leaf and
 * intermediate into the chain file.
 */
#include "tls_pki.hpp"

#include "support/certificates.hpp"

namespace vemo::relay::test {

RelayPki make_relay_pki(const vemo::test::TempDir& dir, const std::string& server_name) {
    using vemo::test::read_text_file;
    using vemo::test::write_text_file;
    vemo::test::CertificateBuilder build(dir);
    RelayPki pki{dir.file("root.pem"), dir.file("fullchain.pem"), dir.file("privkey.pem"), dir.file("other.key"),
                 dir.file("encrypted.key")};
    auto root = build.root_ca("root", "Relay Test Root");
    auto mid = build.intermediate_ca("mid", "Relay Test Intermediate", root, 2);
    auto leaf = build.server("leaf", server_name, mid, 3, true, pki.server_key);
    build.new_key(pki.other_key);
    build.encrypt_key(pki.server_key, pki.encrypted_key, "relay test");
    // Returning {} leaves every path empty, and callers test full_chain for that to skip.
    if (!build.ok()) return {};
    write_text_file(pki.full_chain, read_text_file(leaf.cert) + read_text_file(mid.cert));
    return pki;
}

}  // namespace vemo::relay::test
