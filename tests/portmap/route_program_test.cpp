// The route program runner on fixture programs: shell scripts that print the BSD-style
// output, hang, print bytes that are not UTF-8, or do not exist.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "portmap/default_route.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono;

// Writes a shell script under the temporary directory with mode 0700, so the owner can run it, and
// returns its path; the body is placed after the sh shebang line.
std::string fixture(const test::TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    test::write_text_file(path, "#!/bin/sh\n" + body, 0700);
    return path;
}

TEST(RouteProgram, BsdStyleOutput) {
    test::TempDir dir;
    // Prints its arguments too, so the test sees what it was asked.
    auto program = fixture(dir, "route",
                           "echo \"   route to: default ($*)\"\n"
                           "echo 'destination: default'\n"
                           "echo '    gateway: 192.168.1.1'\n"
                           "echo '  interface: en0'\n"
                           "echo 'oops' >&2\n"
                           "exit 3\n");  // the exit status is not looked at
    // The script echoes its own arguments as $*, so the first line shows exactly what the runner
    // passed: "-n get default".
    auto output = run_route_program(program, {"-n", "get", "default"});
    ASSERT_TRUE(output);
    EXPECT_NE(output->find("route to: default (-n get default)"), std::string::npos);
    // The script writes "oops" to standard error and then exits with status 3. The captured text
    // must hold only standard output, and the non-zero status must still give a report.
    EXPECT_EQ(output->find("oops"), std::string::npos);
    // The program is run again here and its gateway and interface lines are parsed into the route.
    auto route = default_route_from_program(program);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->gateway, (Ipv4Octets{192, 168, 1, 1}));
    EXPECT_EQ(route->interface, "en0");
}

TEST(RouteProgram, HangIsKilledAfterTheDeadline) {
    test::TempDir dir;
    // exec replaces the shell with sleep, so the process still running is the one the runner
    // started. The gateway line printed before the hang must not count as a report.
    auto program = fixture(dir, "route", "echo 'gateway: 192.168.1.1'\nexec sleep 30\n");
    auto start = steady_clock::now();
    EXPECT_FALSE(default_route_from_program(program));
    auto took = steady_clock::now() - start;
    // The window brackets the deadline that default_route_from_program uses. It is exceeded if the
    // process is killed too early or too late.
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(3000));
}

TEST(RouteProgram, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
    test::TempDir dir;
    // The script exits at once but leaves a child that keeps standard output open.
    auto program =
        fixture(dir, "route", "echo 'gateway: 192.168.1.1'\nsleep 30 &\necho $! > " + dir.file("pid") + "\n");
    auto start = steady_clock::now();
    // The script itself exits at once, but the backgrounded sleep keeps the pipe open. With a 300
    // ms deadline the runner must give up waiting for end-of-file and return no report, rather
    // than block for the sleep's 30 s.
    EXPECT_FALSE(run_route_program(program, {}, milliseconds(300)));
    EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
    ::kill(std::stoi(test::read_text_file(dir.file("pid"))), SIGKILL);
}

TEST(RouteProgram, OutputThatIsNotUtf8) {
    test::TempDir dir;
    auto program = fixture(dir, "route", "printf 'gateway: 192.168.1.1\\ninterface: en\\377\\n'\n");
    auto output = run_route_program(program, {});
    ASSERT_TRUE(output);
    // The runner returns the raw bytes unchanged. Only the route parser rejects the output,
    // because of the byte that is not UTF-8.
    EXPECT_EQ(output->size(), 36u);
    EXPECT_FALSE(default_route_from_program(program));
}

TEST(RouteProgram, OutputPastTheCapIsNoReport) {
    struct Case {
        std::size_t bytes;
        bool report;
    };
    // The cap is inclusive: exactly 65536 bytes are returned whole, while 65537 bytes give no
    // output at all rather than a truncated one.
    for (Case c : {Case{64 * 1024, true}, Case{64 * 1024 + 1, false}}) {
        test::TempDir dir;
        auto program = fixture(dir, "route", "head -c " + std::to_string(c.bytes) + " /dev/zero\n");
        auto output = run_route_program(program, {});
        ASSERT_EQ(output.has_value(), c.report) << c.bytes;
        if (output) {
            EXPECT_EQ(output->size(), c.bytes);
        }
    }
}

// The node's secrets stay with the node: the route program sees the rest of its environment.
TEST(RouteProgram, GetsNoVemoVariable) {
    test::TempDir dir;
    auto program = fixture(dir, "route", "env\n");
    ASSERT_EQ(::setenv("VEMO_TURN_SECRET", "not for the route program", 1), 0);
    ASSERT_EQ(::setenv("ROUTE_PROGRAM_TEST", "kept", 1), 0);
    // The variables are unset only after the run, so the child inherits both of them.
    auto output = run_route_program(program, {});
    ::unsetenv("VEMO_TURN_SECRET");
    ::unsetenv("ROUTE_PROGRAM_TEST");
    ASSERT_TRUE(output);
    // No text containing "VEMO_" may reach the child, while an unrelated variable set in the same
    // way must still be there.
    EXPECT_EQ(output->find("VEMO_"), std::string::npos);
    EXPECT_NE(output->find("ROUTE_PROGRAM_TEST=kept"), std::string::npos);
}

TEST(RouteProgram, MissingOrUnrunnableProgram) {
    test::TempDir dir;
    EXPECT_FALSE(run_route_program(dir.file("absent"), {}));
    EXPECT_FALSE(default_route_from_program(dir.file("absent")));
    // Mode 0600 gives no execute permission, so the run fails even though the script's content
    // would report a gateway.
    test::write_text_file(dir.file("not-executable"), "#!/bin/sh\necho 'gateway: 192.168.1.1'\n", 0600);
    EXPECT_FALSE(default_route_from_program(dir.file("not-executable")));
}

}  // namespace
}  // namespace vemo::portmap
