/*
 * Runs programs for tests in two ways. run_process forks, feeds optional input through a pipe,
 * collects stdout and stderr by polling both pipes until they close or the deadline passes, then
 * reaps. Child forks a long-lived program whose output goes to files; it is reaped through wait(),
 * and the destructor kills and reaps what remains. Helpers search PATH, copy the environment and
 * watch /proc for a signal handler.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vemo::test {
namespace {

// The pointers borrow v's buffers, so v must outlive the execve; the trailing nullptr ends the
// list as execve requires.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Exit 3 gives status 3 and sig 0; death by SIGKILL gives status -1 and sig 9; any other state
// gives -1 and 0.
void decode_status(int raw, int& status, int& sig) {
    if (WIFEXITED(raw)) {
        status = WEXITSTATUS(raw);
        sig = 0;
    } else {
        status = -1;
        sig = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // The pipes are close-on-exec so the child's unused ends vanish at exec; descriptors made by
    // dup2 lack the flag, so 0, 1 and 2 survive.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    auto args = c_strings(argv);
    auto envs = c_strings(options.env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.stdin_text) {
            dup2(in_pipe[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Exit 127 marks a failed chdir or execve, and cannot be told apart from a program that
        // exits with 127 itself.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        execve(args[0], args.data(), envs.data());
        _exit(127);
    }
    // The parent drops the child's ends: with out_pipe[1] or err_pipe[1] still open here, read
    // would never return 0 and the loop below would run to the deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.stdin_text) {
        std::string_view rest = *options.stdin_text;
        while (!rest.empty()) {
            ssize_t n = write(in_pipe[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closing the write end, also when there is no text, is what gives the child end of input.
    close(in_pipe[1]);

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed and reading stops; the pipes still open are closed
        // below and waitpid reaps the killed child.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable, so a closed pipe is read once, returns 0 or
            // -1, and is then closed and dropped from the count.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    decode_status(raw, result.status, result.signal);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_path,
             const std::string& err_path) {
    auto args = c_strings(argv);
    auto envs = c_strings(env);
    // The output files are emptied here rather than in the child, so a caller that waits for a
    // line in them never reads what an earlier program left there before the child gets going.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto close_all = [&] {
        for (int fd : {out, err, null})
            if (fd >= 0) close(fd);
    };
    if (out < 0 || err < 0 || null < 0) {
        close_all();
        throw std::runtime_error("cannot open the output files " + out_path + " and " + err_path);
    }
    // Taken before fork so the child can tell whether this process is still its parent.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        close_all();
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // A test that dies (an abort, a sanitizer report) takes its programs with it rather
        // than leaving them to load later runs. The signal comes when the forking thread ends,
        // so children are started from a thread that lives as long as they must.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork and prctl, no death signal will come and the child has
        // been reparented, so it quits here.
        if (getppid() != parent) _exit(127);
        // dup2 onto itself keeps close-on-exec, so a descriptor already in place is cleared.
        auto place = [](int fd, int target) {
            if (fd == target)
                fcntl(fd, F_SETFD, 0);
            else
                dup2(fd, target);
        };
        place(null, 0);
        place(out, 1);
        place(err, 2);
        execve(args[0], args.data(), envs.data());
        _exit(127);
    }
    close_all();
}

Child::~Child() {
    // A child that ended but was never reaped is killed harmlessly and reaped here, so no zombie
    // remains.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw;
        waitpid(pid_, &raw, 0);
    }
}

void Child::signal(int sig) {
    // After reaping, the pid may belong to another process, so nothing is sent.
    if (!reaped_) kill(pid_, sig);
}

// One non-blocking check; a child found ended is reaped, and its status stays available from
// wait().
bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value() && !reaped_; }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // The status is kept, so later calls return the same value; a timeout of 0 makes one check,
    // otherwise it polls every 10 ms.
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            decode_status(raw, status_, term_signal_);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH the search falls back to /usr/bin:/bin; empty entries, as in "/a::/b", are
    // skipped rather than taken as the current folder.
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// SigCgt is a hex mask with bit sig-1 for signal sig: SIGTERM (15) is bit 14, 0x4000. The file is
// reread every 20 ms; when it cannot be opened the process is gone and the answer is false.
bool wait_for_signal_handler(pid_t pid, int sig, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        std::ifstream in(path);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ULL << (sig - 1))) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vemo::test
