#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/file.hpp"
#include "support/paths.hpp"

namespace vemo {
namespace {

TEST(File, AtomicReplaceWritesPrivateFileAndLeavesNoTemporary) {
    test::TempDir dir;
    std::string target = dir.file("state.json");
    ASSERT_FALSE(replace_file_atomically(target, "one", dir.file(".t1")));
    ASSERT_FALSE(replace_file_atomically(target, "two", dir.file(".t2")));
    auto r = read_regular_file(target, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, "two");
    EXPECT_EQ(r->mode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".t1")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".t2")));
}

TEST(File, ExistingTemporaryNameFailsAndKeepsTheOldFile) {
    test::TempDir dir;
    std::string target = dir.file("state.json");
    ASSERT_FALSE(replace_file_atomically(target, "old", dir.file(".t")));
    test::write_text_file(dir.file(".t2"), "someone else's");
    EXPECT_TRUE(replace_file_atomically(target, "new", dir.file(".t2")));
    EXPECT_EQ(read_regular_file(target, 100)->bytes, "old");
    EXPECT_EQ(test::read_text_file(dir.file(".t2")), "someone else's");  // not ours to remove
}

TEST(File, FailedRenameRemovesTheTemporary) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("target"));
    std::filesystem::create_directory(dir.file("target/inside"));  // a non-empty directory cannot be replaced
    EXPECT_TRUE(replace_file_atomically(dir.file("target"), "x", dir.file(".t")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".t")));
}

TEST(File, ReadRefusals) {
    test::TempDir dir;
    test::write_text_file(dir.file("ok"), "12345");
    EXPECT_TRUE(read_regular_file(dir.file("ok"), 5));
    EXPECT_EQ(read_regular_file(dir.file("ok"), 4).error(), ReadFileError::TooLarge);
    EXPECT_EQ(read_regular_file(dir.file("none"), 5).error(), ReadFileError::NotFound);
    std::filesystem::create_symlink(dir.file("ok"), dir.file("link"));
    EXPECT_EQ(read_regular_file(dir.file("link"), 5).error(), ReadFileError::NotRegular);
    EXPECT_EQ(read_regular_file(dir.path(), 5).error(), ReadFileError::NotRegular);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir.file("fifo"), 5).error(), ReadFileError::NotRegular);
}

TEST(File, ParentDirectory) {
    EXPECT_EQ(parent_directory("/data/pairings.json"), "/data");
    EXPECT_EQ(parent_directory("/pairings.json"), "/");
    EXPECT_EQ(parent_directory("pairings.json"), "");
    EXPECT_EQ(parent_directory("a/b"), "a");
}

}  // namespace
}  // namespace vemo
