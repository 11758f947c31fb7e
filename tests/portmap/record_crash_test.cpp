// Crash safety of the mapping record: a forked writer rewrites the record generation after
// generation while this test kills it with SIGKILL at random moments. After every kill the
// record must load, hold one whole generation, and never an older one than before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "portmap/record.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {
namespace {

namespace fs = std::filesystem;

// Generation g: 1 + g % 7 entries, each with expiry g, so a torn or mixed file shows.
std::vector<MappingRecord> generation_entries(std::uint64_t g) {
    std::vector<MappingRecord> out;
    for (std::uint64_t i = 0; i < 1 + g % 7; ++i) {
        MappingRecord e;
        e.method = PortMapMethod::Upnp;
        e.protocol = i % 2 ? PortMapProtocol::Tcp : PortMapProtocol::Udp;
        e.gateway = {192, 168, 1, 1};
        e.internal = SocketAddress::v4({192, 168, 1, 20}, static_cast<std::uint16_t>(50000 + i));
        e.external_port = static_cast<std::uint16_t>(50000 + i);
        e.expiry = g;
        e.service = WanService::WanIpConnection1;
        e.control = "http://192.168.1.1:5000/ctl/IPConn";
        e.description = "vemo relay " + std::string(i * 40, 'x');
        out.push_back(e);
    }
    return out;
}

// The generation the file holds, or nullopt when it is not one whole generation.
std::optional<std::uint64_t> generation_of(const std::vector<MappingRecord>& entries) {
    if (entries.empty()) return 0;  // the first empty write
    const std::uint64_t g = entries[0].expiry.value_or(0);
    if (entries != generation_entries(g)) return std::nullopt;
    return g;
}

// Loads the record, then writes the following generations until killed. Never returns.
[[noreturn]] void write_forever(const std::string& path, int ready_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto record = read_mapping_record(path);
    if (!record) _exit(3);
    auto g = generation_of(record->entries);
    if (!g) _exit(4);
    if (::write(ready_fd, "R", 1) != 1) _exit(5);
    for (std::uint64_t n = *g + 1;; ++n)
        if (!write_mapping_record(*record, generation_entries(n))) _exit(2);
}

// A folder in memory (tmpfs), where a write costs no disk flush, so kills land at every step
// of many writes; the disk is used when there is none.
std::string fast_folder(test::TempDir& fallback, std::string& made) {
    std::string tmpl = "/dev/shm/vemo-record-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(tmpl.data())) {
        made = tmpl;
        return tmpl;
    }
    return fallback.path();
}

TEST(MappingRecordCrash, KilledWritesAlwaysLeaveALoadableRecord) {
    test::TempDir disk;
    std::string made;
    const std::string folder = fast_folder(disk, made);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } cleanup{made};
    // The record's folder does not exist before the first write.
    const std::string path = folder + "/state/pairings.json.mappings";

    const char* rounds_env = std::getenv("VEMO_CRASH_ROUNDS");
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 200;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The longest wait before a kill follows how fast this machine writes (a sanitizer build
    // is far slower): it grows while kills land before a life's first write is through, and
    // shrinks once they do not, so kills spread over every step of a write.
    double max_delay_us = 3000;

    std::uint64_t last = 0;
    int advanced = 0;
    int killed_mid_write = 0;  // kills that left a temporary file behind
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            write_forever(path, ready[1]);
        }
        ::close(ready[1]);
        char c = 0;
        const bool started = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        std::uniform_int_distribution<int> delay_us(0, static_cast<int>(max_delay_us));
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        ASSERT_TRUE(started) << "round " << round << ": the writer ended with status " << WEXITSTATUS(status);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended with status "
                                         << WEXITSTATUS(status);

        auto record = read_mapping_record(path);
        ASSERT_TRUE(record) << "round " << round << ": " << record.error().text();
        auto g = generation_of(record->entries);
        ASSERT_TRUE(g) << "round " << round << ": not one whole generation";
        ASSERT_GE(*g, last) << "round " << round << ": a written record was lost";
        std::error_code ec;
        for (fs::directory_iterator it(folder + "/state", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename().string().ends_with(".tmp")) {
                ++killed_mid_write;
                break;
            }
        if (*g > last) {
            ++advanced;
            max_delay_us = std::max(max_delay_us * 0.9, 1000.0);
        } else {
            max_delay_us = std::min(max_delay_us * 1.5, 200000.0);
        }
        last = *g;
    }
    ASSERT_TRUE(fs::is_directory(folder + "/state")) << "no write finished in " << rounds << " rounds";
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(folder + "/state")) {
        const std::string name = e.path().filename().string();
        if (name == "pairings.json.mappings") continue;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::group_all, fs::perms::none) << name;
        ++temporaries;
    }
    std::cout << "[ crash    ] " << rounds << " kills, record advanced after " << advanced << ", last generation "
              << last << ", killed mid-write " << killed_mid_write << " times, " << temporaries
              << " temporary files left by the last kill\n";
    EXPECT_GT(advanced, rounds / 4);
    // What killed writes leave is cleared by the next write that finishes: as many files may
    // wait for it as lives in a row were killed before one did (a kill can also land between a
    // write's rename and its clean-up), so their number is not bounded here; the write below
    // must remove every one.
    auto record = read_mapping_record(path);
    ASSERT_TRUE(record);
    ASSERT_TRUE(write_mapping_record(*record, generation_entries(last + 1)));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder + "/state")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"pairings.json.mappings"});
}

}  // namespace
}  // namespace vemo::portmap
