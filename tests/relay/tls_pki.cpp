#include "tls_pki.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vemo::relay::test {
namespace {

bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    vemo::test::ProcessOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    auto r = vemo::test::run_process(argv, options);
    if (r.status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
    return r.status == 0;
}

bool new_key(const std::string& path) {
    return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

}  // namespace

RelayPki make_relay_pki(const vemo::test::TempDir& dir, const std::string& server_name) {
    using vemo::test::read_text_file;
    using vemo::test::write_text_file;
    const std::string root_key = dir.file("root.key"), root = dir.file("root.pem");
    const std::string mid_key = dir.file("mid.key"), mid = dir.file("mid.pem"), mid_csr = dir.file("mid.csr");
    const std::string leaf = dir.file("leaf.pem"), leaf_csr = dir.file("leaf.csr");
    const std::string ca_ext = dir.file("ca.ext"), leaf_ext = dir.file("leaf.ext");
    RelayPki pki{root, dir.file("fullchain.pem"), dir.file("privkey.pem"), dir.file("other.key"),
                 dir.file("encrypted.key")};
    write_text_file(ca_ext, "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_text_file(leaf_ext, "subjectAltName=DNS:" + server_name +
                                  ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    bool ok = new_key(root_key) && new_key(mid_key) && new_key(pki.server_key) && new_key(pki.other_key) &&
              openssl({"req", "-x509", "-key", root_key, "-out", root, "-days", "2", "-subj", "/CN=Relay Test Root",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"}) &&
              openssl({"req", "-new", "-key", mid_key, "-out", mid_csr, "-subj", "/CN=Relay Test Intermediate"}) &&
              openssl({"x509", "-req", "-in", mid_csr, "-CA", root, "-CAkey", root_key, "-set_serial", "2", "-days",
                       "2", "-extfile", ca_ext, "-out", mid}) &&
              openssl({"req", "-new", "-key", pki.server_key, "-out", leaf_csr, "-subj", "/CN=" + server_name}) &&
              openssl({"x509", "-req", "-in", leaf_csr, "-CA", mid, "-CAkey", mid_key, "-set_serial", "3", "-days",
                       "2", "-extfile", leaf_ext, "-out", leaf}) &&
              openssl({"pkey", "-in", pki.server_key, "-aes256", "-passout", "pass:relay test", "-out",
                       pki.encrypted_key});
    if (!ok) return {};
    write_text_file(pki.full_chain, read_text_file(leaf) + read_text_file(mid));
    return pki;
}

}  // namespace vemo::relay::test
