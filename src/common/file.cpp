/*
 * Reads whole files under a size bound and replaces files by write, flush, rename and directory
 * flush, working on raw POSIX descriptors. An Fd guard closes each descriptor on every early
 * return. write_all and fsync_retry retry EINTR and turn any other errno into a std::error_code.
 * read_regular_file maps open and fstat failures to ReadFileError cases, and
 * replace_file_atomically reports through its out flag whether the rename has already happened.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vemo {
namespace {

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor, with -1 meaning none. release hands the number out and stops the destructor
// closing it, so the caller can close it and check the result.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A write may take fewer bytes than asked, so this loops and drops the written part from the front
// of the view. A zero-byte write on a non-empty buffer would loop forever, so it becomes io_error.
std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

}  // namespace

Result<FileContents, ReadFileError> read_regular_file(const std::string& path, std::size_t max_bytes) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP, mapped to NotRegular.
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer, which the S_ISREG check then
    // refuses.
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) {
        if (errno == ENOENT) return ReadFileError::NotFound;
        if (errno == ELOOP) return ReadFileError::NotRegular;
        return ReadFileError::Io;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return ReadFileError::Io;
    if (!S_ISREG(st.st_mode)) return ReadFileError::NotRegular;
    // An early refusal from the size fstat reports; the read below checks the size again.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return ReadFileError::TooLarge;
    FileContents out;
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    out.mode = st.st_mode & 07777;
    // Read one byte past the bound so a file that grew since fstat is still refused.
    out.bytes.resize(max_bytes + 1);
    std::size_t got = 0;
    // Only n == 0 ends the file; a short read just continues. Example: max_bytes 10 and a file
    // grown to 12 bytes fills all 11 bytes, so got is 11 and the result is TooLarge.
    while (got < out.bytes.size()) {
        ssize_t n = ::read(f.fd, out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadFileError::Io;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return ReadFileError::TooLarge;
    out.bytes.resize(got);
    return out;
}

std::error_code replace_file_atomically(const std::string& target, std::string_view bytes, const std::string& temp_path,
                                        bool* renamed) {
    if (renamed) *renamed = false;
    // O_EXCL with O_NOFOLLOW refuses any existing name or link at temp_path, so the bytes always
    // go into a file created here.
    Fd f{::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return last_error();
    // Used only before the rename; after it the temporary name no longer exists.
    auto fail = [&](std::error_code ec) {
        ::unlink(temp_path.c_str());
        return ec;
    };
    if (auto ec = write_all(f.fd, bytes)) return fail(ec);
    // The data must be on disk before the rename, or a crash could leave the target naming an
    // empty or partial file.
    if (auto ec = fsync_retry(f.fd)) return fail(ec);
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(last_error());
    // From here on, failures return an error but the target already holds the new bytes.
    if (renamed) *renamed = true;
    std::string dir = parent_directory(target);
    // Flushing the directory makes the rename itself durable; an empty parent means the current
    // directory.
    Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) return last_error();
    if (auto ec = fsync_retry(d.fd)) return ec;
    // Closing explicitly lets a close error be reported. On the earlier returns the guard closes
    // the descriptor and ignores the result.
    if (::close(f.release()) != 0) return last_error();
    return {};
}

// Examples: a/b/c gives a/b, /etc gives /, and name gives an empty text.
std::string parent_directory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace vemo
