/*
 * Loads a PEM certificate chain and private key into one OpenSSL server context, then wraps each
 * accepted socket in a TLS session driven through a custom socket BIO. load checks both files'
 * type and size, wipes the key text once parsed, and turns off renegotiation, compression, tickets
 * and the session cache. TlsTransport maps OpenSSL's want-read, want-write and error codes onto
 * IoStatus and remembers when the session itself needs write readiness or has failed fatally.
 */
#include "relay/tls_transport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vemo::relay {
namespace {

// Certificate chains and keys are small; anything bigger is not one.
constexpr std::size_t max_pem_file = 1 << 20;

std::string openssl_reason() {
    // Takes the newest queued error, then empties the queue so the next OpenSSL call starts clean;
    // an empty queue or an unnamed reason gives a generic message.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "not a usable PEM file";
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "not a usable PEM file";
}

// Every PEM read gets this: without it OpenSSL asks for a pass phrase on the terminal when a
// block says it is encrypted. Such a block is refused instead.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// Reads a whole file, following symbolic links (certificate folders are often made of them).
// The open does not wait: a FIFO or device named here is refused below, not waited on.
Result<std::string, std::string> read_pem_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, O_NOCTTY from adopting a terminal, and
    // O_CLOEXEC from leaking into child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Result<std::string, std::string>(in_place_error, std::strerror(errno));
    struct stat st {};
    std::string out;
    std::string error;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > max_pem_file) {
        error = "larger than 1 MiB";
    } else {
        char buffer[16384];
        // Read into room made beforehand, so no copy of a key is left behind by a growing string.
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            auto got = static_cast<std::size_t>(n);
            if (out.size() + got > max_pem_file) {
                error = "larger than 1 MiB";
                break;
            }
            if (out.size() + got > out.capacity()) {
                // The file grew since it was measured: move to more room by hand, wiping the
                // old copy rather than leaving it to a reallocation.
                std::string bigger;
                bigger.reserve(std::min(max_pem_file, 2 * (out.size() + got)) + 1);
                bigger.append(out);
                OPENSSL_cleanse(out.data(), out.size());
                out.swap(bigger);
            }
            out.append(buffer, got);
        }
        // The stack buffer held key bytes too, so it is wiped on every path out of the read loop.
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    ::close(fd);
    if (!error.empty()) {
        OPENSSL_cleanse(out.data(), out.size());
        return Result<std::string, std::string>(in_place_error, error);
    }
    return Result<std::string, std::string>(in_place_value, std::move(out));
}

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// ---- a socket BIO that never raises SIGPIPE ---------------------------------------------------

int bio_socket_write(BIO* bio, const char* data, int size) {
    // Stale retry flags from an earlier call are cleared, so OpenSSL sees a retry only when this
    // send would block.
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // A would-block send sets the retry flag, read as SSL_ERROR_WANT_WRITE; other errors leave
        // it clear and surface as SSL_ERROR_SYSCALL with errno set.
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_socket_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            // End of stream sets the EOF flag that the BIO_CTRL_EOF query reports.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long bio_socket_ctrl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
        case BIO_C_SET_FD:
            // The descriptor is kept in the BIO's data pointer as an integer; the close flag in
            // number is not used, so the socket stays owned by the transport's UniqueFd.
            BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(pointer))));
            BIO_set_init(bio, 1);
            (void)number;
            return 1;
        case BIO_C_GET_FD: {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
            if (pointer) *static_cast<int*>(pointer) = fd;
            return fd;
        }
        // Nothing is buffered here, so a flush always succeeds; other commands return 0.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

const BIO_METHOD* socket_bio_method() {
    // Built once on first use and shared by every session; a null method from a failed
    // BIO_meth_new is returned as is.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vemo relay socket");
        if (!m) return m;
        BIO_meth_set_write(m, bio_socket_write);
        BIO_meth_set_read(m, bio_socket_read);
        BIO_meth_set_ctrl(m, bio_socket_ctrl);
        return m;
    }();
    return method;
}

// ---- the transport ----------------------------------------------------------------------------

class TlsTransport final : public StreamTransport {
public:
    TlsTransport(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
    ~TlsTransport() override {
        // A close_notify when it can leave at once (never after a fatal error); the socket
        // closes either way.
        if (!broken_ && SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
        // SSL_free also frees the BIO handed over by SSL_set_bio in wrap.
        SSL_free(ssl_);
        ERR_clear_error();
    }

    int fd() const override { return fd_.get(); }

    IoResult read(std::span<std::uint8_t> buffer) override {
        // SSL_get_error reads right only when the queue was empty before the call, so each I/O
        // call starts by clearing it.
        ERR_clear_error();
        std::size_t n = 0;
        int ok = SSL_read_ex(ssl_, buffer.data(), std::min<std::size_t>(buffer.size(), INT_MAX), &n);
        if (ok == 1) {
            wants_write_ = false;
            return {IoStatus::Ok, n, 0};
        }
        return failure(SSL_get_error(ssl_, ok), true);
    }

    IoResult write(ByteView bytes) override {
        if (bytes.empty()) return {IoStatus::Ok, 0, 0};
        ERR_clear_error();
        std::size_t n = 0;
        // With partial writes enabled in load, n may be less than the bytes offered; the rest is
        // for a later call.
        int ok = SSL_write_ex(ssl_, bytes.data(), std::min<std::size_t>(bytes.size(), INT_MAX), &n);
        if (ok == 1) {
            wants_write_ = false;
            return {IoStatus::Ok, n, 0};
        }
        return failure(SSL_get_error(ssl_, ok), false);
    }

    bool wants_write() const override { return wants_write_; }

private:
    IoResult failure(int code, bool reading) {
        // errno is saved first, since clearing the error queue could change it before a SYSCALL
        // failure reports it.
        int saved = errno;
        ERR_clear_error();
        switch (code) {
            case SSL_ERROR_WANT_READ: wants_write_ = false; return {IoStatus::WouldBlock, 0, 0};
            // The session must send before it can go on; wants_write keeps the descriptor watched
            // for writing until a call succeeds or OpenSSL wants reading.
            case SSL_ERROR_WANT_WRITE: wants_write_ = true; return {IoStatus::WouldBlock, 0, 0};
            // The peer's close_notify ends a read as a normal close, but a write after it has
            // nowhere to go.
            case SSL_ERROR_ZERO_RETURN: return {reading ? IoStatus::Closed : IoStatus::Failed, 0, 0};
            // Fatal errors set broken_, so the destructor skips SSL_shutdown.
            case SSL_ERROR_SYSCALL: broken_ = true; return {IoStatus::Failed, 0, saved};
            default: broken_ = true; return {IoStatus::Failed, 0, 0};
        }
    }

    UniqueFd fd_;
    SSL* ssl_;
    bool wants_write_ = false;
    bool broken_ = false;
};

}  // namespace

struct TlsServerContext::Impl {
    // Owns the shared context; SSL_CTX_free accepts null, so a failed SSL_CTX_new needs no special
    // case.
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

Result<std::shared_ptr<TlsServerContext>, std::string> TlsServerContext::load(const std::string& chain_path,
                                                                              const std::string& key_path) {
    using R = Result<std::shared_ptr<TlsServerContext>, std::string>;
    auto fail = [](const std::string& what, const std::string& path, const std::string& why) {
        return R(in_place_error, "cannot use the TLS " + what + " file " + path + ": " + why);
    };
    // Both files are read in full before any OpenSSL work, so an unreadable or oversized file
    // fails with its own path.
    auto chain_text = read_pem_file(chain_path);
    if (!chain_text) return fail("certificate", chain_path, chain_text.error());
    auto key_text = read_pem_file(key_path);
    if (!key_text) return fail("key", key_path, key_text.error());
    // The key's text is wiped on every way out of here, and earlier once it is parsed.
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe_key{*key_text};

    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl->ctx) return R(in_place_error, "cannot set up TLS: " + openssl_reason());
    SSL_CTX* ctx = impl->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    // Tickets are off for TLS 1.3 too, and with no session cache every connection does a full
    // handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Output queues move and grow between attempts; a write may finish part of them.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);

    // Cleared here so the check after the chain loop sees only errors from parsing this file.
    ERR_clear_error();
    // A read-only memory BIO over the file text; the int cast holds since the file is at most 1
    // MiB.
    BioPtr chain(BIO_new_mem_buf(chain_text->data(), static_cast<int>(chain_text->size())));
    if (!chain) return R(in_place_error, "cannot set up TLS: " + openssl_reason());
    std::unique_ptr<X509, X509Deleter> leaf(PEM_read_bio_X509_AUX(chain.get(), nullptr, no_pass_phrase, nullptr));
    if (!leaf) return fail("certificate", chain_path, "no PEM certificate in it");
    // SSL_CTX_use_certificate takes its own reference, so the unique_ptr can still free the leaf.
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail("certificate", chain_path, openssl_reason());
    for (;;) {
        X509* extra = PEM_read_bio_X509(chain.get(), nullptr, no_pass_phrase, nullptr);
        if (!extra) break;
        // add0 takes ownership only on success, so a refused certificate is freed here.
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            return fail("certificate", chain_path, openssl_reason());
        }
    }
    // The end of the file shows as "no start line"; anything else is a broken certificate.
    unsigned long e = ERR_peek_last_error();
    if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
        return fail("certificate", chain_path, openssl_reason());
    ERR_clear_error();

    BioPtr key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    if (!key_bio) return R(in_place_error, "cannot set up TLS: " + openssl_reason());
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
    // The key's text leaves memory as soon as it is parsed.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    // One fixed reason covers a missing, encrypted or malformed key.
    if (!key) {
        ERR_clear_error();
        return fail("key", key_path, "no unencrypted PEM private key in it");
    }
    // check_private_key compares the key with the leaf set above.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return fail("key", key_path, "it does not match the certificate in " + chain_path);
    }
    // The BIO method is made now so its failure shows at startup rather than as nullptr from wrap
    // on each connection.
    if (!socket_bio_method()) return R(in_place_error, "cannot set up TLS: " + openssl_reason());
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<TlsServerContext>(new TlsServerContext(std::move(impl)));
}

std::unique_ptr<StreamTransport> TlsServerContext::wrap(UniqueFd socket) const {
    SSL* ssl = SSL_new(impl_->ctx);
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    int fd = socket.get();
    // BIO_set_fd goes through bio_socket_ctrl, which stores the descriptor; BIO_NOCLOSE is ignored
    // there.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // One BIO serves both directions, and the SSL object now owns it.
    SSL_set_bio(ssl, bio, bio);
    // No handshake runs here; it advances inside the first reads and writes as readiness allows.
    SSL_set_accept_state(ssl);
    return std::make_unique<TlsTransport>(std::move(socket), ssl);
}

}  // namespace vemo::relay
