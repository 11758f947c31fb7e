#pragma once
#include <string>

namespace vemo::test {

// The source tree, the build tree and a built program by its target name.
std::string source_dir();
std::string binary_dir();
std::string program_path(const std::string& name);  // vemo-node, vemo-turn, ...

// The path of a public test vector file in tests/data/vectors. Throws when the file is missing,
// so a test that needs it fails rather than skips.
std::string vector_file(const std::string& name);

// A fresh private folder (0700) that is removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_text_file(const std::string& path);
void write_text_file(const std::string& path, const std::string& text, int mode = 0600);

}  // namespace vemo::test
