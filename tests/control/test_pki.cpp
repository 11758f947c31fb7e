#include "test_pki.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vemo::test {
namespace {

bool openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    auto r = run_process(argv, options);
    if (r.status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
    return r.status == 0;
}

}  // namespace

TestPki make_test_pki(const TempDir& dir, const std::string& server_name, const std::string& prefix) {
    TestPki pki{dir.file(prefix + "ca.pem"), dir.file(prefix + "ca.key"), dir.file(prefix + "server.pem"),
                dir.file(prefix + "server.key")};
    const std::string csr = dir.file(prefix + "server.csr");
    const std::string ext = dir.file(prefix + "server.ext");
    write_text_file(ext, "subjectAltName=DNS:" + server_name +
                             "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    bool ok = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", pki.ca_key, "-out", pki.ca_cert, "-days", "2", "-subj",
                       "/CN=Vemo Test CA " + prefix, "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
              openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", pki.server_key, "-out", csr, "-subj", "/CN=" + server_name}) &&
              openssl({"x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", pki.ca_key, "-set_serial",
                       "2", "-days", "2", "-extfile", ext, "-out", pki.server_cert});
    if (!ok) return {};
    return pki;
}

TestChain make_test_chain(const TempDir& dir, const std::string& server_name) {
    TestChain chain{dir.file("chain-root.pem"), dir.file("chain-int.pem"), dir.file("chain-server.pem"),
                    dir.file("chain-server.key")};
    const std::string root_key = dir.file("chain-root.key"), int_key = dir.file("chain-int.key");
    const std::string int_csr = dir.file("chain-int.csr"), server_csr = dir.file("chain-server.csr");
    const std::string int_ext = dir.file("chain-int.ext"), server_ext = dir.file("chain-server.ext");
    write_text_file(int_ext, "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_text_file(server_ext, "subjectAltName=DNS:" + server_name +
                                    "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    const std::vector<std::string> new_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto with_key = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, new_key.begin(), new_key.end());
        return args;
    };
    bool ok = openssl(with_key({"req", "-x509", "-keyout", root_key, "-out", chain.root_cert, "-days", "2", "-subj",
                                "/CN=Vemo Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"})) &&
              openssl(with_key({"req", "-new", "-keyout", int_key, "-out", int_csr, "-subj", "/CN=Vemo Test Intermediate"})) &&
              openssl({"x509", "-req", "-in", int_csr, "-CA", chain.root_cert, "-CAkey", root_key, "-set_serial", "3",
                       "-days", "2", "-extfile", int_ext, "-out", chain.intermediate_cert}) &&
              openssl(with_key({"req", "-new", "-keyout", chain.server_key, "-out", server_csr, "-subj", "/CN=" + server_name})) &&
              openssl({"x509", "-req", "-in", server_csr, "-CA", chain.intermediate_cert, "-CAkey", int_key, "-set_serial",
                       "4", "-days", "2", "-extfile", server_ext, "-out", chain.server_cert});
    if (!ok) return {};
    return chain;
}

}  // namespace vemo::test
