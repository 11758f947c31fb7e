#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace vemo {
namespace {

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// After fork, before exec: only async-signal-safe calls. The child dies with its parent, and
// reports an exec failure through the close-on-exec pipe.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int report_fd, int stdout_fd,
                             bool search_path, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent is already gone when we were handed to another process. (Not "parent is 1":
    // in a container the node itself is often pid 1.)
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) _exit(127);
    dup2(null, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null, 1);
    dup2(null, 2);
    // Nothing else the node holds goes to the child: Asio opens its sockets (the owner API's
    // listener among them) without close-on-exec. Marked rather than closed, so the report pipe
    // still works if the exec fails.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (search_path)
        execvpe(program, argv, envp);
    else
        execve(program, argv, envp);
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Forks and execs; returns the pid, or -1 when fork or exec failed.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            int stdout_fd, bool search_path) {
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) exec_child(program.c_str(), argv.data(), envp.data(), report[1], stdout_fd, search_path, parent);
    close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (n > 0) {  // exec failed: the child has exited or is about to
        int raw;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
        return -1;
    }
    return pid;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
    bool search = program.find('/') == std::string::npos;
    pid_t pid = start(program, args, env, -1, search);
    if (pid < 0) return std::nullopt;
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !reaped_) kill_and_reap();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
}

bool ChildProcess::has_exited() {
    if (pid_ <= 0 || reaped_) return true;
    int raw;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    // ECHILD: someone else reaped it; it is gone all the same.
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

void ChildProcess::kill_and_reap() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int raw;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
}

ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::size_t max_out,
                          std::chrono::milliseconds time_limit) {
    ProgramOutput result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    pid_t pid = start(program, args, env, out[1], false);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    result.started = true;
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    char buf[4096];
    for (;;) {
        // Rounded up: a limit cut short by the rest of a millisecond would end the program early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.out.size() + static_cast<std::size_t>(n) > max_out) {
            result.too_long = true;
            break;
        }
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int raw = 0;
    pid_t waited = 0;
    // A program may close its output and go on running: the time limit holds until it exits.
    while (!result.timed_out && !result.too_long) {
        waited = waitpid(pid, &raw, WNOHANG);
        if (waited < 0 && errno == EINTR) continue;
        if (waited != 0) break;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
    if (result.timed_out || result.too_long) {
        ::kill(pid, SIGKILL);
        while ((waited = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {}
    }
    // Without a wait status (the child was reaped elsewhere) nothing is known of how it ended.
    if (waited == pid && !result.timed_out && !result.too_long && WIFEXITED(raw)) result.exit_status = WEXITSTATUS(raw);
    return result;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::vector<std::string> host_program_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).rfind("VEMO_", 0) != 0) out.emplace_back(*e);
    return out;
}

}  // namespace vemo
