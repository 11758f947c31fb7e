// Every refusal of the option table against the real program: one stop text on standard
// error, status 1, nothing on standard output (no supervisor line exists yet).
#include <gtest/gtest.h>

#include "supervised_cases.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

struct Run {
    std::vector<std::string> args;
    std::vector<std::string> env;
};

ProcessResult run_node(const Run& run) {
    std::vector<std::string> argv{program_path("vemo-node"), "supervised"};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    ProcessOptions options;
    options.env = run.env;
    // A refusal ends at once; the bound only matters on a machine so busy that the sanitizers'
    // start-up alone takes seconds.
    options.timeout = std::chrono::seconds(30);
    return run_process(argv, options);
}

void expect_refused(const ProcessResult& r, std::string_view sentence) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Vemo supervised mode stopped: " + std::string(sentence) + ".\n");
}

std::vector<SupervisedCase> refusals() {
    std::vector<SupervisedCase> out;
    for (auto& c : supervised_cases())
        if (c.refusal) out.push_back(c);
    return out;
}

class SupervisedRefusals : public testing::TestWithParam<SupervisedCase> {};

TEST_P(SupervisedRefusals, StopWithTheirTextAndStatusOne) {
    const auto& c = GetParam();
    expect_refused(run_node({c.args, c.env}), *c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisedRefusals, testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(SupervisedRefusals, BytesThatAreNotTextStopAtTheEntry) {
    namespace m = supervised_msg;
    const std::string bad = "\xff\xfe";
    expect_refused(run_node({plus(given_ports(), {bad}), base_env()}), m::options);
    expect_refused(run_node({given_ports(), {"VEMO_TURN_SECRET=" + good_secret + bad}}), m::turn_secret);
    expect_refused(run_node({given_ports(), {"VEMO_TURN_SECRET=" + good_secret, "VEMO_ROOM_SEAL=" + bad}}),
                   m::room_seal);
    expect_refused(run_node({given_ports(), {"VEMO_TURN_SECRET=" + good_secret, "VEMO_LOCAL_TEST=" + bad}}),
                   m::local_test);
    expect_refused(run_node({given_ports(), {"VEMO_TURN_SECRET=" + good_secret, "VEMO_X" + bad + "=1"}}),
                   m::unknown_setting);
}

}  // namespace
}  // namespace vemo::test
