/*
 * Finds the source and build trees and built programs, and gives tests a self-removing private
 * folder and whole-file read and write helpers.
 */
#include "support/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vemo::test {

std::string source_dir() { return VEMO_SOURCE_DIR; }
std::string binary_dir() { return VEMO_BINARY_DIR; }

std::string program_path(const std::string& name) {
    // The build subfolders are tried in this order and the first executable match wins, the build
    // root last.
    for (const char* sub : {"/src/relay/", "/src/service/", "/src/bounds-probe/", "/tests/bin/", "/"}) {
        std::string p = binary_dir() + sub + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error("program not built: " + name);
}

std::string vector_file(const std::string& name) {
    std::string p = source_dir() + "/tests/data/vectors/" + name;
    if (access(p.c_str(), F_OK) != 0) throw std::runtime_error("test vector file missing: " + p);
    return p;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemo-test-XXXXXX").string();
    // mkdtemp fills in the X's of tmpl in place and makes the folder with mode 0700.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A missing or unreadable file yields an empty string, not an exception.
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string& path, const std::string& text, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    // open's mode applies only to a new file and is cut by the umask, so fchmod sets it on every
    // write.
    fchmod(fd, static_cast<mode_t>(mode));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace vemo::test
