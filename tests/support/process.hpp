#pragma once
// Child processes for tests: run a program with a chosen environment, capture what it prints,
// and never wait longer than a deadline.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vemo::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> env;           // the whole environment, "NAME=VALUE" (like env -i)
    std::optional<std::string> stdin_text;  // nullopt: /dev/null
    std::chrono::milliseconds timeout{20000};
    std::string cwd;
};

// Runs argv[0] (a path) to completion; kills it with SIGKILL at the deadline.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// A child that keeps running while the test talks to it. Its output goes to files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& out_path = "/dev/null", const std::string& err_path = "/dev/null");
    ~Child();  // SIGKILL and reap when still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits up to the timeout; the exit status, -1 after a signal, nullopt when still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    int term_signal() const { return term_signal_; }
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int term_signal_ = 0;
};

// The first executable of that name on this process's PATH; nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& name);
// Node.js, which runs the independent peers in tests/js.
inline std::optional<std::string> find_node() { return find_on_path("node"); }

// Waits until the process has installed a handler for the signal (its SigCgt mask in
// /proc/PID/status), so a test's signal reaches the program's own stop rather than the default
// action of a program still starting. False when the limit passes or the process is gone.
bool wait_for_signal_handler(pid_t pid, int sig, std::chrono::milliseconds limit);

// Time limits of tests that run real programs are multiplied by this in a sanitizer build, whose
// programs start and stop several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int sanitizer_slowdown = 3;
#else
inline constexpr int sanitizer_slowdown = 1;
#endif

// The environment of this test process as "NAME=VALUE" entries.
std::vector<std::string> current_environment();

}  // namespace vemo::test
