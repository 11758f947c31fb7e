// The program runner's rules that every host program of the node relies on: a path, never a
// search; exactly the environment given; the bytes of the output as written; a grandchild
// holding the output cannot hold the caller past the time limit.
#include "common/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>

#include "support/paths.hpp"

namespace vemo {
namespace {

using namespace std::chrono;

// The write_text_file call creates a script with mode 0600, so it exists but cannot be executed
// and must not start.
TEST(ProgramRunner, StartsOnlyWhatItCanRunByItsPath) {
    test::TempDir dir;
    test::write_text_file(dir.file("not-executable"), "#!/bin/sh\necho hi\n", 0600);
    struct Case {
        const char* name;
        std::string program;
        bool started;
    };
    const Case cases[] = {
        {"absolute path", "/bin/sh", true},
        {"absent", dir.file("absent"), false},
        {"not executable", dir.file("not-executable"), false},
        {"bare name: no search of PATH", "sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment holds a PATH on purpose, so the bare name "sh" would resolve if the
        // runner searched it; it must still fail to start.
        auto r = run_program(c.program, {"-c", "echo hi"}, {"PATH=/usr/bin:/bin"}, 64, seconds(20));
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.out, c.started ? "hi\n" : "");
        // A program that never started reports -1 as its exit status, with no output and neither
        // flag set.
        EXPECT_EQ(r.exit_status, c.started ? 0 : -1);
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.too_long);
    }
}

TEST(ProgramRunner, OutputComesAsWrittenUnderTheEnvironmentGiven) {
    // The printf output holds bytes 0xff, 0xfe and a NUL, so the comparison needs the explicit
    // length 13 to cover all of it.
    auto bytes = run_program("/bin/sh", {"-c", "printf 'gateway\\377\\376\\000end'"}, {}, 64, seconds(20));
    EXPECT_EQ(bytes.out, std::string("gateway\xff\xfe\0end", 13));
    EXPECT_EQ(bytes.exit_status, 0);

    // With exactly one variable given, env prints only that line, so nothing is inherited from the
    // test process.
    auto env = run_program("/usr/bin/env", {}, {"ONLY=this"}, 64, seconds(20));
    EXPECT_EQ(env.out, "ONLY=this\n");
}

TEST(ProgramRunner, AGrandchildHoldingTheOutputEndsAtTheTimeLimit) {
    test::TempDir dir;
    const auto start = steady_clock::now();
    // The program exits at once but leaves a child that keeps standard output open.
    auto r =
        run_program("/bin/sh", {"-c", "echo hi; sleep 30 & echo $! > " + dir.file("pid")}, {}, 64, milliseconds(300));
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_GE(took, milliseconds(300));
    // The upper bound of 3000 ms leaves room for a slow machine while still showing that the
    // runner did not wait out the sleep.
    EXPECT_LT(took, milliseconds(3000));
    ::kill(std::stoi(test::read_text_file(dir.file("pid"))), SIGKILL);
}

TEST(ProgramRunner, HostProgramsGetNoVemoVariable) {
    ASSERT_EQ(::setenv("VEMO_TURN_SECRET", "not for the host's programs", 1), 0);
    ASSERT_EQ(::setenv("PROGRAM_RUNNER_TEST", "kept", 1), 0);
    auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    const auto whole = process_environment();
    const auto clean = host_program_environment();
    EXPECT_TRUE(has(whole, "VEMO_TURN_SECRET=not for the host's programs"));
    EXPECT_TRUE(has(whole, "PROGRAM_RUNNER_TEST=kept"));
    EXPECT_TRUE(has(clean, "PROGRAM_RUNNER_TEST=kept"));
    // The equation on the next line shows that exactly the VEMO_-prefixed entries are removed and
    // every other entry is kept.
    for (const auto& entry : clean) EXPECT_NE(entry.rfind("VEMO_", 0), 0u) << entry;
    EXPECT_EQ(clean.size() + std::count_if(whole.begin(), whole.end(),
                                           [](const std::string& e) { return e.rfind("VEMO_", 0) == 0; }),
              whole.size());
}

}  // namespace
}  // namespace vemo
