/*
 * Runs vemo-node supervised as a child with its standard input and output on pipes and its
 * standard error in a file. The constructor forks and execs the child in its own process group
 * with a parent-death SIGKILL. fill reads raw bytes into buffer_, next_line cuts out and parses
 * one line, next_event skips to a matching event, and output_ended drains to end of file. wait
 * sets reaped_, which tells the destructor whether it must still kill and reap.
 */
#include "supervised_harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace vemo::test {

namespace {

// Shrinks the pipe to one page and fills it with whole lines until a write would block; the
// descriptor is left blocking again, as a supervisor's pipe is. Returns the lines written.
std::size_t fill_pipe(int write_end) {
    if (::fcntl(write_end, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("cannot shrink the pipe");
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string line = stdout_filler_line + "\n";
    std::size_t lines = 0;
    // A pipe write of at most PIPE_BUF bytes is all or nothing, so no filler line is cut.
    while (::write(write_end, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++lines;
    // errno is saved before the fcntl below can overwrite it; only EAGAIN means the pipe is full,
    // and any other failure throws.
    const int why = errno;
    ::fcntl(write_end, F_SETFL, flags);
    if (why != EAGAIN) throw std::runtime_error("cannot fill the pipe");
    return lines;
}

}  // namespace

SupervisedNode::SupervisedNode(const std::vector<std::string>& options, const std::vector<std::string>& env,
                               const std::string& err_path, StdoutPipe stdout_pipe) {
    std::vector<std::string> argv{program_path("vemo-node"), "supervised"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args, envs;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps these pipe ends out of the node; dup2 onto 0 and 1 makes copies without
    // the flag, so the node holds only its standard descriptors from these pipes.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    // Filled before the fork, so the node starts with standard output already full and its first
    // write blocks until the test reads.
    if (stdout_pipe == StdoutPipe::Full) filler_lines_ = fill_pipe(out[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died before prctl took effect, the death signal will never come and
        // the parent pid has changed, so the child exits with 127 instead of running on.
        if (::getppid() != parent) ::_exit(127);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envs.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // either side may win the race; both ask for the same
    ::close(in[0]);
    ::close(out[1]);
    // The parent closed the child's ends, so closing stdin_ gives the node end of file, and
    // stdout_ reads end of file once the node's side is closed.
    stdin_ = in[1];
    stdout_ = out[0];
}

// Unless wait already reaped the child, kills its process group and the child itself, then blocks
// in waitpid so no zombie is left.
SupervisedNode::~SupervisedNode() {
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int raw;
        ::waitpid(pid_, &raw, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
}

// Returns false on timeout or poll failure. A read of zero or an error sets ended_ for good, so
// every later call returns false at once.
bool SupervisedNode::fill(std::chrono::milliseconds limit) {
    if (ended_) return false;
    pollfd p{stdout_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Buffered lines come out before any wait, and a limit of 0 only drains them. A line that is not
// JSON comes back as the string "unparsable: ...", so it is never mistaken for a timeout.
std::optional<json> SupervisedNode::next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            auto value = json::parse(line, nullptr, false);
            if (value.is_discarded()) return json("unparsable: " + line);
            return value;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ended_) return std::nullopt;
        fill(left);
    }
}

// Lines of other events are consumed here and lost to later calls, though their text stays in
// lines_.
std::optional<json> SupervisedNode::next_event(const std::string& event, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next_line(left);
        if (!line) return std::nullopt;
        if (line->is_object() && line->value("event", "") == event) return line;
    }
}

// True only once end of file is seen; every complete line still buffered is then parsed into
// lines_, and unterminated text stays in buffer_.
bool SupervisedNode::output_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fill(left);
    }
    while (next_line(std::chrono::milliseconds(0))) {}
    return true;
}

void SupervisedNode::write_stdin(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty() && stdin_ >= 0) {
        ssize_t n = ::write(stdin_, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SupervisedNode::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

void SupervisedNode::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> SupervisedNode::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> SupervisedNode::thread_names() const {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Signal 0 only probes: the result is true only when kill fails with ESRCH, meaning no process of
// the group is left.
bool SupervisedNode::group_gone() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }

}  // namespace vemo::test
