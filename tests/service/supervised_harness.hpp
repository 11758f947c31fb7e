#pragma once
// A supervisor for tests: starts `vemo-node supervised` in a process group of its own, holds its
// standard input on a pipe, and reads its JSON lines from standard output.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vemo::test {

// The node's standard output: an empty pipe, or a pipe of one page that is already full of
// whole filler lines when the node starts (a supervisor that stopped reading).
enum class StdoutPipe { Empty, Full };

class SupervisedNode {
public:
    SupervisedNode(const std::vector<std::string>& options, const std::vector<std::string>& env,
                   const std::string& err_path, StdoutPipe stdout_pipe = StdoutPipe::Empty);
    // Kills the whole group and reaps the node when it still runs.
    ~SupervisedNode();
    SupervisedNode(const SupervisedNode&) = delete;
    SupervisedNode& operator=(const SupervisedNode&) = delete;

    pid_t pid() const { return pid_; }
    // The next whole line of standard output, parsed; nullopt at its end or after the limit.
    std::optional<json> next_line(std::chrono::milliseconds limit);
    // The next line whose "event" is that word, skipping others; nullopt as above.
    std::optional<json> next_event(const std::string& event, std::chrono::milliseconds limit);
    // Every line read so far, as text.
    const std::vector<std::string>& lines() const { return lines_; }
    // True once standard output has ended, reading (and keeping) what is left first.
    bool output_ended(std::chrono::milliseconds limit);
    // What was read after the last newline: the start of a line not yet whole.
    const std::string& partial_line() const { return buffer_; }
    // The filler lines put in a full pipe before the start; they come first among lines().
    std::size_t filler_lines() const { return filler_lines_; }

    // Writes to the node's standard input (which it reads and ignores).
    void write_stdin(const std::string& text);
    void close_stdin();
    void signal(int sig);
    // The exit status (-1 after a signal), or nullopt while it still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // The names of the node's threads, from /proc.
    std::vector<std::string> thread_names() const;
    // Nothing of the node's process group is left.
    bool group_gone() const;

private:
    // Reads once (up to the limit); false at the end of the output or after the limit.
    bool fill(std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    bool ended_ = false;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::size_t filler_lines_ = 0;
};

// One filler line of a full pipe (without its newline): a JSON object, 64 bytes with the newline.
inline const std::string stdout_filler_line = R"({"event":"filler","pad":")" + std::string(36, 'x') + R"("})";

}  // namespace vemo::test
