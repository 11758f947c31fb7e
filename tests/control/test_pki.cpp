/*
 * Builds throw-away certificate sets, using one CertificateBuilder per call. It makes either a CA
 * with a server certificate that CA signs, or a root, an intermediate and a server certificate in
 * a chain. The builder's ok() is checked only after every step has run, and on failure each
 * returned path is an empty string.
 */
#include "test_pki.hpp"

#include "support/certificates.hpp"

namespace vemo::test {

TestPki make_test_pki(const TempDir& dir, const std::string& server_name, const std::string& prefix) {
    CertificateBuilder build(dir);
    auto ca = build.root_ca(prefix + "ca", "Vemo Test CA " + prefix);
    auto server = build.server(prefix + "server", server_name, ca, 2);
    if (!build.ok()) return {};
    return {ca.cert, ca.key, server.cert, server.key};
}

TestChain make_test_chain(const TempDir& dir, const std::string& server_name) {
    CertificateBuilder build(dir);
    auto root = build.root_ca("chain-root", "Vemo Test Root");
    auto intermediate = build.intermediate_ca("chain-int", "Vemo Test Intermediate", root, 3);
    auto server = build.server("chain-server", server_name, intermediate, 4);
    if (!build.ok()) return {};
    return {root.cert, intermediate.cert, server.cert, server.key};
}

}  // namespace vemo::test
