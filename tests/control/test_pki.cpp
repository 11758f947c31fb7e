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

}  // namespace vemo::test
