/*
 * Makes throw-away certificates by running /usr/bin/openssl, and every public method comes down to
 * one or more openssl() runs. After the first failed run, ok_ stays false and every later run and
 * extension-file write is skipped. The root CA is self-signed. Intermediate and server
 * certificates each go through a CSR and an extension file, and are signed with the issuer's
 * certificate and key under the caller's serial. Every path is resolved through file() inside the
 * TempDir.
 */
#include "support/certificates.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vemo::test {

void CertificateBuilder::openssl(const std::vector<std::string>& args) {
    if (!ok_) return;
    // The absolute program path and a one-entry environment keep the run independent of the test
    // process's PATH. args[0] is named in the failure message, so args must not be empty.
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    auto r = run_process(argv, options);
    if (r.status != 0) {
        ADD_FAILURE() << "openssl " << args[0] << " failed: " << r.err;
        ok_ = false;
    }
}

void CertificateBuilder::new_key(const std::string& path) {
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

CertificateFiles CertificateBuilder::root_ca(const std::string& stem, const std::string& common_name) {
    CertificateFiles ca{file(stem + ".pem"), file(stem + ".key")};
    new_key(ca.key);
    // req -x509 signs the request with its own key, giving a self-signed CA certificate valid for
    // two days.
    openssl({"req", "-x509", "-key", ca.key, "-out", ca.cert, "-days", "2", "-subj", "/CN=" + common_name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return ca;
}

CertificateFiles CertificateBuilder::intermediate_ca(const std::string& stem, const std::string& common_name,
                                                     const CertificateFiles& issuer, int serial) {
    CertificateFiles ca{file(stem + ".pem"), file(stem + ".key")};
    const std::string csr = file(stem + ".csr"), ext = file(stem + ".ext");
    // The extension file is skipped after a failure, since no later openssl run would read it.
    // pathlen:0 forbids any CA below this one.
    if (ok_)
        write_text_file(ext, "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
    new_key(ca.key);
    openssl({"req", "-new", "-key", ca.key, "-out", csr, "-subj", "/CN=" + common_name});
    // The serial is passed as decimal text.
    openssl({"x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key, "-set_serial",
             std::to_string(serial), "-days", "2", "-extfile", ext, "-out", ca.cert});
    return ca;
}

CertificateFiles CertificateBuilder::server(const std::string& stem, const std::string& dns_name,
                                            const CertificateFiles& issuer, int serial, bool loopback_ip,
                                            const std::string& key_path) {
    // A caller-given key_path still receives a freshly generated key from new_key below.
    CertificateFiles leaf{file(stem + ".pem"), key_path.empty() ? file(stem + ".key") : key_path};
    const std::string csr = file(stem + ".csr"), ext = file(stem + ".ext");
    if (ok_)
        write_text_file(ext, "subjectAltName=DNS:" + dns_name + (loopback_ip ? ",IP:127.0.0.1" : "") +
                                 "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
    new_key(leaf.key);
    openssl({"req", "-new", "-key", leaf.key, "-out", csr, "-subj", "/CN=" + dns_name});
    openssl({"x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key, "-set_serial",
             std::to_string(serial), "-days", "2", "-extfile", ext, "-out", leaf.cert});
    return leaf;
}

void CertificateBuilder::encrypt_key(const std::string& in, const std::string& out, const std::string& pass_phrase) {
    // The pass phrase goes to openssl on its command line as pass:<phrase>.
    openssl({"pkey", "-in", in, "-aes256", "-passout", "pass:" + pass_phrase, "-out", out});
}

}  // namespace vemo::test
