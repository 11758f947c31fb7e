// A short run of each fuzz target (built with clang by scripts/fuzz during
// the build); the long runs are scripts/fuzz on its own.
#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

TEST(FuzzSmoke, EveryTargetRunsBriefly) {
    ProcessOptions options;
    options.env = current_environment();
    options.timeout = std::chrono::seconds(240);
    auto r = run_process(
        {"/bin/bash", source_dir() + "/scripts/fuzz", "--time", "3", "--build-dir", binary_dir() + "/fuzz"}, options);
    if (r.status == 77) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Done"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace vemo::test
