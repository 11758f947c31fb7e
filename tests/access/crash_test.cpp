// Crash safety of the state file, measured: a helper program saves state after state while
// this test kills it with SIGKILL at random moments. Every load afterwards must succeed and
// hold one whole state, never an older one than before, and the next run must save again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "access/state_file.hpp"
#include "save_loop_state.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace vemo {
namespace {

namespace fs = std::filesystem;

// The save-loop program, spoken to through two pipes.
class SaveLoop {
public:
    explicit SaveLoop(const std::string& state_path) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = VEMO_SAVE_LOOP_PROGRAM;
        std::vector<char*> argv = {program.data(), const_cast<char*>(state_path.c_str()), nullptr};
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~SaveLoop() {
        ::close(to_);  // end of input ends the program once its life has ended
        // After a failed check a life may still be saving for a long while: it is not waited
        // for without end, and goes with the program (which it is tied to).
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 3000 && !ended; ++i) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                ended = true;
            else
                ::usleep(10000);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
        ::close(from_);
    }
    void start_life() { ASSERT_EQ(::write(to_, "n", 1), 1); }
    // The next report line, or "" when none came within 20 s.
    std::string next_line() {
        std::string line;
        char c = 0;
        while (line.size() < 64) {
            pollfd pfd{from_, POLLIN, 0};
            if (::poll(&pfd, 1, 20000) != 1 || ::read(from_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The temporary files in the state folder, all of which must be private.
std::set<std::string> temporaries(const std::string& folder) {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(".pairing-")) continue;
        EXPECT_TRUE(name.ends_with(".new") && name.size() == 9 + 43 + 4) << name;
        struct stat st {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << name;
        out.insert(name);
    }
    return out;
}

// A private folder in memory (tmpfs), where a save costs no disk flush, so the kills land at
// every step of many saves; removed with its contents.
class MemoryDir {
public:
    MemoryDir() {
        std::string tmpl = "/dev/shm/vemo-access-XXXXXX";
        if (fs::is_directory("/dev/shm") && ::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Measured {
    int rounds = 0;
    int advanced = 0;         // rounds after which the file held a later state
    int killed_mid_save = 0;  // rounds that left a new temporary file behind
    std::size_t left_over = 0;
    std::uint64_t last = 0;
};

// Starts the save loop, lets it save for a random moment, kills it, and checks the file.
// The longest wait before a kill adapts to how fast this machine saves: it grows while the
// kills keep landing before the first save of a life has finished, and shrinks again once
// they do not, so the kills spread over every step of a save.
void kill_and_check(const std::string& folder, int rounds, int first_delay_us, Measured& m) {
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    double max_delay_us = first_delay_us;
    int without_advance = 0;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = folder + "/state/pairings.json";
    SaveLoop loop(path);
    for (int round = 0; round < rounds; ++round) {
        loop.start_life();
        // Wait until the life has loaded the file, then let it save for a random moment.
        std::string ready = loop.next_line();
        ASSERT_TRUE(ready.starts_with("R ")) << "round " << round << ": the life ended with " << loop.next_line();
        // After two lives in a row that were killed before their first save was through, the
        // next one is let finish a save first, so even a machine whose saves are slower than
        // the longest wait measures kills after a save as well as during one.
        const bool patient = without_advance >= 2;
        if (patient) {
            ASSERT_EQ(loop.next_line(), "S") << "round " << round << ": the first save did not finish";
        }
        std::uniform_int_distribution<int> delay_us(0, static_cast<int>(max_delay_us));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(static_cast<pid_t>(std::stol(ready.substr(2))), SIGKILL);
        std::string ended = loop.next_line();
        if (!patient && ended == "S") ended = loop.next_line();
        ASSERT_EQ(ended, "E -9") << "round " << round << ": the life ended by itself";

        AccessStore store = test::save_loop_store(path);
        auto load = load_access_state(store);
        ASSERT_TRUE(load.has_value()) << "round " << round << ": " << load.error().message;
        auto generation = test::generation_of(store);
        ASSERT_TRUE(generation) << "round " << round
                                << ": the file holds no whole state: " << test::read_text_file(path).substr(0, 400);
        ASSERT_GE(*generation, m.last) << "round " << round << ": a saved state was lost";
        without_advance = *generation > m.last ? 0 : without_advance + 1;
        if (*generation > m.last) {
            ++m.advanced;
            max_delay_us = std::max(max_delay_us * 0.9, first_delay_us / 4.0);
        } else {
            max_delay_us = std::min(max_delay_us * 1.5, 200000.0);
        }
        m.last = *generation;
        std::size_t now_left = temporaries(folder + "/state").size();
        if (now_left > m.left_over) ++m.killed_mid_save;
        m.left_over = now_left;
        ++m.rounds;
    }
    // Left-over temporary names never collide with a later save's.
    AccessStore store = test::save_loop_store(path);
    ASSERT_TRUE(load_access_state(store));
    test::fill_generation(store, m.last + 1);
    ASSERT_TRUE(save_access_state(store));
    EXPECT_EQ(temporaries(folder + "/state").size(), m.left_over);
}

void report(const char* where, const Measured& m) {
    std::cout << "[ crash    ] " << where << ": " << m.rounds << " kills, state advanced after " << m.advanced
              << ", killed between creating and renaming the temporary file " << m.killed_mid_save << " times, "
              << m.left_over << " temporary files left, last state " << m.last << "\n";
    ::testing::Test::RecordProperty("kills", m.rounds);
    ::testing::Test::RecordProperty("advanced", m.advanced);
    ::testing::Test::RecordProperty("killed_mid_save", m.killed_mid_save);
    ::testing::Test::RecordProperty("temporaries_left", static_cast<int>(m.left_over));
}

// Under the sanitizers every life starts far slower; the rounds there look for memory errors,
// the plain build measures.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

int rounds_setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

TEST(StateFileCrash, KilledSavesLeaveOneWholeState) {
    MemoryDir memory;
    test::TempDir disk;
    // In memory the loop makes many saves per run; without /dev/shm the disk has to do.
    const std::string folder = memory.path().empty() ? disk.path() : memory.path();
    Measured m;
    kill_and_check(folder, rounds_setting("VEMO_CRASH_ROUNDS", sanitized ? 100 : 300), 2000, m);
    report(memory.path().empty() ? "disk" : "memory", m);
    EXPECT_GT(m.advanced, m.rounds / 4);
    // Whether a kill lands inside a save is a matter of timing; the plain build, with its many
    // fast lives, is where that is measured.
    if (!sanitized) {
        EXPECT_GT(m.killed_mid_save, 0);
    }
}

TEST(StateFileCrash, KilledSavesOnDisk) {
    // Fewer rounds: every save waits for two flushes to the disk.
    test::TempDir disk;
    Measured m;
    kill_and_check(disk.path(), rounds_setting("VEMO_CRASH_DISK_ROUNDS", 12), 20000, m);
    report("disk", m);
    EXPECT_GT(m.advanced, 0);
}

}  // namespace
}  // namespace vemo
