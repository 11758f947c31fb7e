#pragma once
// Files the node owns: read whole with a size bound, and replaced atomically. A file is never
// rewritten in place: a new temporary file in the same directory is written, flushed to disk
// and renamed over the old one, so a crash leaves either the old or the new content.
#include <sys/types.h>

#include <string>
#include <system_error>

#include "common/result.hpp"

namespace vemo {

enum class ReadFileError { NotFound, NotRegular, TooLarge, Io };

struct FileContents {
    std::string bytes;
    mode_t mode = 0;  // permission bits of the file that was read
};

// Reads a regular file of at most max_bytes without following a symbolic link at the last
// component. A FIFO, device, directory or link is NotRegular.
Result<FileContents, ReadFileError> read_regular_file(const std::string& path, std::size_t max_bytes);

// Writes bytes to temp_path (created new with mode 0600; it must not exist), flushes it to
// stable storage, renames it over target and flushes the directory. The temporary name is
// removed on every failure path. Both paths must be in the same directory. `renamed`, when
// given, tells whether the target holds the new bytes: a failure after the rename (flushing the
// directory, closing) still reports its error, but the old content is gone.
std::error_code replace_file_atomically(const std::string& target, std::string_view bytes, const std::string& temp_path,
                                        bool* renamed = nullptr);

// The directory part of a path ("" when it has none; "/" for a file in the root).
std::string parent_directory(const std::string& path);

}  // namespace vemo
