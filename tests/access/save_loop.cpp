// Saves the access state in a loop, state after state, for the crash test, which kills the
// saving process at random moments. One process per "life" is forked from this one, so a new
// life starts in well under a millisecond:
//   access_save_loop STATE_PATH
// For every byte read on standard input it forks a life that loads the file (which must hold
// one whole state of the series), writes "R <pid>\n", saves the next states until it is
// killed or has saved 100000 of them, and writes "S\n" once the first of them is saved. When the life has ended this writes "E <status>\n"
// (the signal number as a negative status), and reaps it only when the next byte arrives, so
// its pid cannot be reused while the test may still signal it. End of input ends the program.
// Statuses of a life: 2 a save failed, 3 the file could not be loaded, 4 it held no whole
// state, 5 standard output failed.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "access/state_file.hpp"
#include "save_loop_state.hpp"

namespace {

bool write_line(const std::string& line) {
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

[[noreturn]] void live(const char* path) {
    auto store = vemo::test::save_loop_store(path);
    if (!vemo::load_access_state(store)) _exit(3);
    auto generation = vemo::test::generation_of(store);
    if (!generation) _exit(4);
    if (!write_line("R " + std::to_string(::getpid()) + "\n")) _exit(5);
    for (std::uint64_t n = *generation + 1; n <= *generation + 100000; ++n) {
        vemo::test::fill_generation(store, n);
        if (!vemo::save_access_state(store)) _exit(2);
        if (n == *generation + 1 && !write_line("S\n")) _exit(5);
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    {
        // Build one state here, so every life starts with the keys already worked out.
        auto warm = vemo::test::save_loop_store(argv[1]);
        vemo::test::fill_generation(warm, 1);
    }
    pid_t previous = -1;
    char command = 0;
    while (::read(0, &command, 1) == 1) {
        if (previous > 0) ::waitpid(previous, nullptr, 0);
        pid_t pid = ::fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            live(argv[1]);
        }
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return 1;
        }
        int status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
        if (!write_line("E " + std::to_string(status) + "\n")) return 1;
        previous = pid;
    }
    if (previous > 0) ::waitpid(previous, nullptr, 0);
    return 0;
}
