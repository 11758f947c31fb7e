// The probe's command line, line format and sampling loop over a scripted window server: no
// desktop and no real sleeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bounds-probe/probe.hpp"

namespace vemo::bounds_probe {
namespace {

using State = WindowSample::State;

WindowSample on_screen(double x, double y, double w, double h) { return {State::OnScreen, {x, y, w, h}}; }
// The rectangle is a valid one, so a "null" line for this sample comes from the Hidden state
// alone.
WindowSample hidden() { return {State::Hidden, {10, 20, 300, 200}}; }
WindowSample gone() { return {State::Gone, {}}; }

// Answers each sample with the next scripted one, and Gone once the script is used up.
class ScriptedWindowServer final : public WindowServer {
public:
    explicit ScriptedWindowServer(std::vector<WindowSample> script) : script_(std::move(script)) {}
    // Records every window number it is asked for, so tests can check the number parsed from the
    // command line and count the samples taken.
    WindowSample sample(std::uint64_t window_number) override {
        asked.push_back(window_number);
        return next_ < script_.size() ? script_[next_++] : gone();
    }
    std::vector<std::uint64_t> asked;

private:
    std::vector<WindowSample> script_;
    std::size_t next_ = 0;
};

// What one run of the program wrote, slept and returned.
struct ProbeRun {
    int status = -1;
    std::vector<std::string> lines;
    std::vector<std::chrono::microseconds> sleeps;
    std::vector<std::uint64_t> asked;
};

// Runs probe_main as a process would, but with the scripted server and two fakes: write_line keeps
// lines until writes_allowed of them are held, and sleep records each pause instead of waiting.
ProbeRun run(std::vector<std::string> args, std::vector<WindowSample> script, std::size_t writes_allowed = 1000) {
    ScriptedWindowServer server(std::move(script));
    ProbeRun r;
    std::vector<const char*> argv{"bounds-probe"};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    auto write_line = [&](std::string_view line) {
        // Returning false stands for a write that failed because nobody reads the output;
        // StopsWhenNobodyReadsTheLines expects status 1 after it.
        if (r.lines.size() >= writes_allowed) return false;
        r.lines.emplace_back(line);
        return true;
    };
    auto sleep = [&](std::chrono::microseconds d) { r.sleeps.push_back(d); };
    // argv ends with a null pointer that argc does not count, so run({"42"}) passes argc 2 with
    // "bounds-probe" and "42".
    r.status = probe_main(static_cast<int>(argv.size() - 1), argv.data(), server, write_line, sleep);
    r.asked = server.asked;
    return r;
}

// Accepted forms are plain decimal, with optional leading blanks, "+" and leading zeros, from 1 up
// to 18446744073709551615. Rejected forms are zero, trailing characters, hex, fractions and any
// value one past the 64-bit maximum or larger.
TEST(BoundsProbeArguments, EveryRuleOfTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint64_t> number;  // nullopt: status 2
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"42", "43"}, std::nullopt},
        {{"0"}, std::nullopt},
        {{"-0"}, std::nullopt},
        {{""}, std::nullopt},
        {{"   "}, std::nullopt},
        {{"42x"}, std::nullopt},
        {{"42 "}, std::nullopt},
        {{"0x2a"}, std::nullopt},
        {{"4.2"}, std::nullopt},
        {{"18446744073709551616"}, std::nullopt},
        {{"99999999999999999999999"}, std::nullopt},
        {{"42"}, 42},
        {{"1"}, 1},
        {{"  \t42"}, 42},
        {{"+42"}, 42},
        {{"0042"}, 42},
        {{"18446744073709551615"}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        ProbeRun r = run(c.args, {on_screen(1, 2, 3, 4)});
        if (!c.number) {
            EXPECT_EQ(r.status, 2) << name;
            EXPECT_TRUE(r.lines.empty()) << name;
            EXPECT_TRUE(r.asked.empty()) << name;  // the window server is not even asked
        } else {
            EXPECT_EQ(r.status, 0) << name;
            ASSERT_FALSE(r.asked.empty()) << name;
            // The first sample asks for the parsed value, so "0042" and "  \t42" both ask for
            // window 42.
            EXPECT_EQ(r.asked[0], *c.number) << name;
        }
    }
}

TEST(BoundsProbeFormat, ThreeDecimalsInKeyOrder) {
    struct Case {
        WindowRect rect;
        std::string line;
    };
    const Case cases[] = {
        {{10, 20, 300, 200}, R"({"x":10.000,"y":20.000,"width":300.000,"height":200.000})"},
        {{-1440, -12.5, 0.25, 1}, R"({"x":-1440.000,"y":-12.500,"width":0.250,"height":1.000})"},
        // 2.0625 is an exact tie and rounds to even, as printf does.
        {{0.0004, 0.0006, 2.0625, 1234567.8916}, R"({"x":0.000,"y":0.001,"width":2.062,"height":1234567.892})"},
        {{-0.0001, 0, 1e9, 3}, R"({"x":-0.000,"y":0.000,"width":1000000000.000,"height":3.000})"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bounds(c.rect), c.line + "\n");
}

TEST(BoundsProbeLoop, ShownWindowUntilItVanishes) {
    // After the Gone sample the probe writes "null" and returns 0, so the script's three samples
    // give three lines.
    ProbeRun r = run({"7"}, {on_screen(10, 20, 300, 200), on_screen(15, 20, 310, 200), gone()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{R"({"x":10.000,"y":20.000,"width":300.000,"height":200.000})"
                                                 "\n",
                                                 R"({"x":15.000,"y":20.000,"width":310.000,"height":200.000})"
                                                 "\n",
                                                 "null\n"}));
    // One pause of 50 ms after each line but the last; one window-server look per line.
    EXPECT_EQ(r.sleeps, (std::vector<std::chrono::microseconds>(2, std::chrono::microseconds(50000))));
    // Each sample asks for window 7 again; the number is not cached as a result.
    EXPECT_EQ(r.asked, (std::vector<std::uint64_t>(3, 7)));
}

TEST(BoundsProbeLoop, NullWhileTheWindowCannotBeShown) {
    const std::string shown = R"({"x":1.000,"y":2.000,"width":3.000,"height":4.000})"
                              "\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        WindowSample sample;
    };
    const Case cases[] = {
        {"hidden", hidden()},
        {"zero width", on_screen(1, 2, 0, 4)},
        {"zero height", on_screen(1, 2, 3, 0)},
        {"negative width", on_screen(1, 2, -3, 4)},
        {"x not a number", on_screen(nan, 2, 3, 4)},
        {"infinite y", on_screen(1, inf, 3, 4)},
        {"infinite height", on_screen(1, 2, 3, inf)},
    };
    for (const auto& c : cases) {
        // Three samples of the window in that state, then shown again, then gone: the probe keeps
        // running through the "null" lines.
        ProbeRun r = run({"9"}, {c.sample, c.sample, c.sample, on_screen(1, 2, 3, 4), gone()});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.lines, (std::vector<std::string>{"null\n", "null\n", "null\n", shown, "null\n"})) << c.name;
        EXPECT_EQ(r.sleeps.size(), 4u) << c.name;
    }
}

TEST(BoundsProbeLoop, WindowNobodyHasGivesOneNull) {
    // A window that is gone at the first sample gives one "null" line and status 0, with no pause
    // at all.
    ProbeRun r = run({"123456"}, {gone()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"null\n"}));
    EXPECT_TRUE(r.sleeps.empty());
}

TEST(BoundsProbeLoop, StopsWhenNobodyReadsTheLines) {
    // The window stays on screen for ever; after the second line the output is gone.
    std::vector<WindowSample> forever(100, on_screen(1, 2, 3, 4));
    // With writes_allowed at 2, the third line is refused.
    ProbeRun r = run({"5"}, forever, 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines.size(), 2u);
    // The third sample was still taken, because a failed write is only seen after sampling; only
    // the two accepted lines were followed by a pause.
    EXPECT_EQ(r.asked.size(), 3u);
    EXPECT_EQ(r.sleeps.size(), 2u);
}

}  // namespace
}  // namespace vemo::bounds_probe
