#pragma once
// Child processes of the service: the relay program it keeps running, and short host programs
// whose output it reads. POSIX only; nothing here touches the async runtime, so callers run
// the blocking parts (reaping, reading output) on the runtime's blocking pool.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

// A running child that is killed (SIGKILL) and reaped when the handle is dropped. It gets
// PR_SET_PDEATHSIG so it never outlives the node, and its standard streams are /dev/null.
class ChildProcess {
public:
    // nullopt when the program cannot be started (fork failure, or exec failure reported by
    // the child before it runs).
    static std::optional<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Asks without waiting whether the child has exited (and reaps it when it has).
    bool has_exited();
    // SIGKILL, then wait until it has exited. Blocks briefly: call on the blocking pool.
    void kill_and_reap();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct ProgramOutput {
    int exit_status = -1;  // -1 when killed by a signal or not started
    std::string out;
    bool too_long = false;  // standard output went past the cap
    bool timed_out = false;
};

// Runs a program (an absolute path; no search) with the given environment, standard input
// and error on /dev/null, and collects at most max_out bytes of its standard output. The
// program is killed when it writes more, or when it runs past the time limit. Blocking.
ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::size_t max_out,
                          std::chrono::milliseconds time_limit);

// The process's environment as "NAME=VALUE" entries, leaving out the named variables.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace vemo
