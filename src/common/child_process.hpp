#pragma once
// Child processes of the node: a program it keeps running (the standard profile's relay), and
// the program runner for short host programs whose output it reads (the host-address lookup,
// the default-route program). POSIX only, and nothing here touches an async runtime: callers
// run the blocking parts (reaping, reading output) on a thread of their own or the runtime's
// blocking pool.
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
    // A program name without a "/" is looked up on the search path. nullopt when the program
    // cannot be started (fork failure, or exec failure reported by the child before it runs).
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
    bool started = false;   // false: it could not be started (nothing else below is set)
    int exit_status = -1;   // -1 when killed by a signal, or reaped elsewhere
    std::string out;        // its standard output as written, whatever the bytes
    bool too_long = false;  // standard output went past the cap
    bool timed_out = false;
};

// The program runner: runs a program by its path (never looked up on the search path) with the
// given environment, standard input and error on /dev/null, and collects at most max_out bytes
// of its standard output. It is killed when it writes more, or when it runs past the time limit,
// whether still writing or after it closed its output; output held open by a grandchild after
// the program exited ends at the time limit too. Blocks its caller for at most the time limit
// (and the kill).
ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::size_t max_out,
                          std::chrono::milliseconds time_limit);

// The process's environment as "NAME=VALUE" entries, unchanged (what the relay child inherits).
std::vector<std::string> process_environment();

// The clean environment of a host program: the process's environment without any VEMO_
// variable, so none of the node's secrets reaches a program that needs nothing of ours.
std::vector<std::string> host_program_environment();

}  // namespace vemo
