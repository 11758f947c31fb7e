// The entry's stop texts and statuses, run against the real vemo-node binary with a chosen
// environment, and the pure pieces behind them.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "portmap/check_report.hpp"
#include "service/entry.hpp"
#include "service/supervised/environment.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

// One run of vemo-node: the arguments after the program path, the environment handed to
// run_process, and the exact stderr and exit status expected.
struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
    int status;
};

// The standard mode's stop text for every refusal that carries no setup message, including the
// trailing newline the process writes.
const std::string standard_generic = "Vemo setup is not ready. Check the service configuration.\n";

// A first argument that is not an exact mode word falls to the standard mode. With an empty
// environment that mode stops with the generic text and status 1. The portmap rejection exits 2
// and appends the check usage text.
TEST(EntryProcess, StopTextsAndStatuses) {
    const Row rows[] = {
        {"no argument", {}, {}, standard_generic, 1},
        {"unknown word", {"--help"}, {}, standard_generic, 1},
        {"capitalised word", {"Supervised"}, {}, standard_generic, 1},
        {"longer word", {"portmaps"}, {}, standard_generic, 1},
        {"non-UTF-8 first argument", {"\xff"}, {}, standard_generic, 1},
        {"extra arguments ignored", {"serve", "\xfe", "x"}, {}, standard_generic, 1},
        {"non-UTF-8 option",
         {"supervised", "--exit-on-stdin-close", "\xff"},
         {},
         "Vemo supervised mode stopped: supervised mode takes only its documented options, each once except "
         "--control-relay and --relay-port-map.\n",
         1},
        {"non-UTF-8 secret",
         {"supervised"},
         {"VEMO_TURN_SECRET=\xff"},
         "Vemo supervised mode stopped: VEMO_TURN_SECRET must contain at least 32 bytes.\n",
         1},
        {"non-UTF-8 room seal",
         {"supervised"},
         {"VEMO_ROOM_SEAL=\xc3"},
         "Vemo supervised mode stopped: VEMO_ROOM_SEAL must be unset or required in supervised mode.\n",
         1},
        {"non-UTF-8 local test",
         {"supervised"},
         {"VEMO_LOCAL_TEST=\xed\xa0\x80"},
         "Vemo supervised mode stopped: VEMO_LOCAL_TEST must be unset or true.\n",
         1},
        {"non-UTF-8 proxy is as if unset",
         {"supervised"},
         {"VEMO_TURN_SECRET=0123456789abcdef0123456789abcdef", "VEMO_SOCKS_PROXY=\xff"},
         "Vemo supervised mode stopped: --exit-on-stdin-close is required: a supervised node lives only while its "
         "supervisor holds its stdin.\n",
         1},
        {"portmap hands its arguments to the check",
         {"portmap", "bogus"},
         {},
         "vemo-node portmap: unknown portmap command.\n\n" + std::string(portmap::check_usage_text),
         2},
    };
    const std::string program = test::program_path("vemo-node");
    for (const auto& row : rows) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // No timeout is set here, so each row depends on the binary stopping by itself; timed_out
        // is checked first.
        auto r = test::run_process(argv, {.env = row.env});
        EXPECT_FALSE(r.timed_out) << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(r.status, row.status) << row.name;
        // Every row expects empty stdout: the stop texts go only to stderr.
        EXPECT_EQ(r.out, "") << row.name;
    }
}

// stop_report turns a run mode and an exception into text and status. In the standard mode, only a
// SetupError adds its message, after a colon and with a final full stop. Every other exception,
// CannotHost included, gets the generic text. In the supervised mode, CannotHost has its own text
// and status 3; other failures give status 1.
TEST(Entry, StopReportTable) {
    // The message has no final full stop; the expected reports show stop_report adding one.
    auto setup = std::make_exception_ptr(setup_error("VEMO_X must be set"));
    auto host = std::make_exception_ptr(CannotHost{});
    auto other = std::make_exception_ptr(std::runtime_error("bind failed"));
    auto report = [](RunMode m, std::exception_ptr e) { return stop_report(m, e); };

    // No exception means a normal stop: empty text and status 0.
    EXPECT_EQ(report(RunMode::Standard, nullptr).text, "");
    EXPECT_EQ(report(RunMode::Standard, nullptr).status, 0);
    EXPECT_EQ(report(RunMode::Standard, setup).text, "Vemo setup is not ready: VEMO_X must be set.");
    EXPECT_EQ(report(RunMode::Standard, other).text, "Vemo setup is not ready. Check the service configuration.");
    EXPECT_EQ(report(RunMode::Standard, host).text, "Vemo setup is not ready. Check the service configuration.");
    EXPECT_EQ(report(RunMode::Supervised, nullptr).status, 0);
    EXPECT_EQ(report(RunMode::Supervised, host).text,
              "Vemo supervised mode stopped: automatic port opening did not succeed.");
    EXPECT_EQ(report(RunMode::Supervised, host).status, 3);
    EXPECT_EQ(report(RunMode::Supervised, setup).text, "Vemo supervised mode stopped: VEMO_X must be set.");
    EXPECT_EQ(report(RunMode::Supervised, setup).status, 1);
    EXPECT_EQ(report(RunMode::Supervised, other).text,
              "Vemo supervised mode stopped. Check the supervisor's settings.");
    EXPECT_EQ(report(RunMode::Supervised, other).status, 1);
}

// pick_run_mode compares the first argument with each mode word, exactly and case-sensitively. A
// matched word is removed from the mode arguments; an unmatched one such as "Supervised" or
// "portmaps" selects the standard mode and stays among them.
TEST(Entry, TheFirstArgumentPicksTheRunMode) {
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
        std::vector<std::string> mode_args;
    };
    const Case cases[] = {
        {{}, RunMode::Standard, {}},
        {{"portmap"}, RunMode::PortmapCheck, {}},
        {{"portmap", "check", "--port", "\xff"}, RunMode::PortmapCheck, {"check", "--port", "\xff"}},
        {{"supervised", "--bind", "127.0.0.1"}, RunMode::Supervised, {"--bind", "127.0.0.1"}},
        {{"Supervised"}, RunMode::Standard, {"Supervised"}},
        {{"portmaps", "x"}, RunMode::Standard, {"portmaps", "x"}},
        {{"\xff"}, RunMode::Standard, {"\xff"}},
    };
    for (const auto& c : cases) {
        // storage owns the strings, so the char pointers in argv stay valid. argv ends with
        // nullptr, as in a real main, and the count includes the program name, so an empty case
        // has a count of 1.
        std::vector<std::string> storage{"vemo-node"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        const ProgramInput input{{}, static_cast<int>(storage.size()), argv.data(), nullptr};
        const RunModeEntry& mode = pick_run_mode(input);
        // Failures are labelled with the argument count, because the arguments themselves may not
        // be printable.
        EXPECT_EQ(mode.mode, c.mode) << storage.size();
        std::vector<std::string> got;
        for (const char* a : mode_arguments(input, mode)) got.emplace_back(a);
        EXPECT_EQ(got, c.mode_args);
    }
    // One row per mode; the default comes last and needs no word.
    auto modes = run_modes();
    ASSERT_EQ(modes.size(), 3u);
    EXPECT_EQ(modes.back().mode, RunMode::Standard);
    EXPECT_TRUE(modes.back().word.empty());
}

// collect_supervised_env reads only names that start with "VEMO_". PATH and "VEM=short" are
// ignored, and the known settings fill their fields. A proxy value that is not UTF-8 is treated as
// unset, while a room seal that is not UTF-8 throws SetupError.
TEST(Entry, SupervisedEnvironmentByteRules) {
    const char* envp[] = {"PATH=/bin",
                          "VEMO_TURN_SECRET=0123456789abcdef0123456789abcdef",
                          "VEMO_SOCKS_PROXY=\xff",
                          "VEMO_CONTROL_CA_FILE=/ca.pem",
                          "VEMO_LOCAL_TEST=true",
                          "VEM=short",
                          nullptr};
    auto env = collect_supervised_env(envp);
    EXPECT_EQ(env.turn_secret, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(env.socks_proxy);
    EXPECT_EQ(env.control_ca_file, "/ca.pem");
    EXPECT_EQ(env.local_test, "true");
    EXPECT_FALSE(env.room_seal);
    EXPECT_FALSE(env.unknown_setting);

    // unknown_setting is raised by any "VEMO_" name that supervised mode does not know. This
    // includes the bare prefix, a standard-only setting such as VEMO_PUBLIC_URL, and a name that
    // is not UTF-8.
    for (const char* unknown : {"VEMO_=x", "VEMO_PUBLIC_URL=https://a", "VEMO_\xff=1"}) {
        const char* e[] = {unknown, nullptr};
        EXPECT_TRUE(collect_supervised_env(e).unknown_setting) << unknown;
    }
    // Names that do not start exactly with "VEMO_" never count as unknown, so "VEMOX", lowercase
    // names and other names are all passed over.
    const char* not_vemo[] = {"VEMOX=1", "\xff=1", "vemo_turn_secret=1", nullptr};
    EXPECT_FALSE(collect_supervised_env(not_vemo).unknown_setting);

    const char* bad[] = {"VEMO_ROOM_SEAL=\xff", nullptr};
    EXPECT_THROW(collect_supervised_env(bad), SetupError);
}

}  // namespace
}  // namespace vemo
