// The built bounds-probe against a real X server: an Xvfb of the test's own, on a display number
// the server picks itself, and windows that the test creates, moves, maps and destroys.
#include <gtest/gtest.h>
// Xlib defines macros (None, Bool, Status) that must come after the test framework's headers.
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::bounds_probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a pipe gives until its first newline, the end of the pipe or the time limit.
std::string read_first_line(int fd, std::chrono::seconds limit) {
    std::string text;
    auto deadline = Clock::now() + limit;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// An Xvfb server started for one test and killed at its end. It writes its display number to a
// pipe (-displayfd) once it accepts clients, so no number is guessed and no other server is met.
class Xvfb {
public:
    explicit Xvfb(const std::string& program) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            fcntl(fds[1], F_SETFD, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text = pid_ > 0 ? read_first_line(fds[0], 15s) : std::string();
        close(fds[0]);
        if (text.find('\n') != std::string::npos) display_ = ":" + text.substr(0, text.find('\n'));
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or empty when the server did not come up.
    const std::string& display() const { return display_; }

    // Asks the server to end (it then removes its socket and lock file), and kills it when it
    // has not ended within 5 s.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int raw = 0;
        auto deadline = Clock::now() + 5s;
        while (waitpid(pid_, &raw, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The test's own client of the X server: plain windows without border, each change synced so
// that the server has done it when the call returns.
class TestClient {
public:
    explicit TestClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~TestClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return dpy_ != nullptr; }
    // A window at (x, y) inside `parent` (the root window when 0), created unmapped.
    Window create(int x, int y, unsigned w, unsigned h, Window parent = 0) {
        Window win = XCreateSimpleWindow(dpy_, parent ? parent : DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0);
        XSync(dpy_, False);
        return win;
    }
    void move(Window win, int x, int y) {
        XMoveWindow(dpy_, win, x, y);
        XSync(dpy_, False);
    }
    void resize(Window win, unsigned w, unsigned h) {
        XResizeWindow(dpy_, win, w, h);
        XSync(dpy_, False);
    }
    void map(Window win) {
        XMapWindow(dpy_, win);
        XSync(dpy_, False);
    }
    void unmap(Window win) {
        XUnmapWindow(dpy_, win);
        XSync(dpy_, False);
    }
    void destroy(Window win) {
        XDestroyWindow(dpy_, win);
        XSync(dpy_, False);
    }
    // Closes the connection but leaves its windows to the server, so they outlive the client.
    void leave_windows_behind() {
        XSetCloseDownMode(dpy_, RetainPermanent);
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }

private:
    Display* dpy_;
};

std::string json(int x, int y, int w, int h) {
    return "{\"x\":" + std::to_string(x) + ".000,\"y\":" + std::to_string(y) + ".000,\"width\":" + std::to_string(w) +
           ".000,\"height\":" + std::to_string(h) + ".000}";
}

// A running probe, its lines read from its output file as they come, each with the time the
// test first saw it.
class RunningProbe {
public:
    RunningProbe(const std::string& display, std::uint64_t number)
        : out_(dir_.file("out")),
          child_({test::program_path("bounds-probe"), std::to_string(number)}, {"DISPLAY=" + display}, out_,
                 dir_.file("err")) {}

    // Reads what is new; the index of the first new line that matches, nullopt at the deadline.
    std::optional<std::size_t> wait_for(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout = 5000ms) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t before = lines.size();
            poll_lines();
            for (std::size_t i = before; i < lines.size(); ++i)
                if (match(lines[i])) return i;
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::optional<std::size_t> wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 5000ms) {
        return wait_for([&](const std::string& l) { return l == line; }, timeout);
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        wait_for([&](const std::string&) { return lines.size() >= count; }, timeout);
        return lines.size() >= count;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5000ms) {
        auto status = child_.wait(timeout);
        poll_lines();
        return status;
    }
    bool running() { return child_.running(); }
    std::string err() const { return test::read_text_file(dir_.file("err")); }

    std::vector<std::string> lines;
    std::vector<Clock::time_point> seen;

private:
    void poll_lines() {
        std::string text = test::read_text_file(out_);
        auto now = Clock::now();
        while (consumed_ < text.size()) {
            auto end = text.find('\n', consumed_);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(consumed_, end - consumed_));
            seen.push_back(now);
            consumed_ = end + 1;
        }
    }

    test::TempDir dir_;
    std::string out_;
    test::Child child_;
    std::size_t consumed_ = 0;
};

class BoundsProbeX : public ::testing::Test {
protected:
    void SetUp() override {
        auto program = test::find_on_path("Xvfb");
        if (!program) GTEST_SKIP() << "Xvfb (Debian package xvfb) is not installed (run scripts/setup)";
        server_ = std::make_unique<Xvfb>(*program);
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not come up";
        client_ = std::make_unique<TestClient>(server_->display());
        ASSERT_TRUE(client_->connected());
    }
    const std::string& display() const { return server_->display(); }

    std::unique_ptr<Xvfb> server_;
    std::unique_ptr<TestClient> client_;
};

TEST_F(BoundsProbeX, FollowsTheWindowThroughMovesResizesAndMapping) {
    Window win = client_->create(10, 20, 200, 100);
    client_->map(win);
    RunningProbe probe(display(), win);

    // About every 50 ms: not much faster, and not much slower even on a loaded machine. The times
    // are when the test read each line, so a late first read shortens the mean a little.
    ASSERT_TRUE(probe.wait_for_count(11));
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(probe.lines[i], json(10, 20, 200, 100)) << i;
    auto mean = (probe.seen[10] - probe.seen[0]) / 10;
    EXPECT_GE(mean, 45ms / test::sanitizer_slowdown);
    EXPECT_LE(mean, 250ms);

    client_->move(win, 30, 40);
    EXPECT_TRUE(probe.wait_for_line(json(30, 40, 200, 100)));
    client_->resize(win, 250, 120);
    EXPECT_TRUE(probe.wait_for_line(json(30, 40, 250, 120)));

    // Unmapped: "null" lines while the window exists, and the probe keeps running.
    client_->unmap(win);
    auto first_null = probe.wait_for_line("null");
    ASSERT_TRUE(first_null);
    ASSERT_TRUE(probe.wait_for_count(*first_null + 5));
    for (std::size_t i = *first_null; i < probe.lines.size(); ++i) EXPECT_EQ(probe.lines[i], "null") << i;
    EXPECT_TRUE(probe.running());

    client_->map(win);
    EXPECT_TRUE(probe.wait_for_line(json(30, 40, 250, 120)));
    EXPECT_TRUE(probe.running());

    client_->destroy(win);
    EXPECT_EQ(probe.wait_exit(), 0);
    ASSERT_FALSE(probe.lines.empty());
    EXPECT_EQ(probe.lines.back(), "null");
    // Every line is one of the two forms.
    std::regex form(R"(null|\{"x":-?\d+\.\d{3},"y":-?\d+\.\d{3},"width":\d+\.\d{3},"height":\d+\.\d{3}\})");
    for (const auto& line : probe.lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(probe.err(), "");
}

TEST_F(BoundsProbeX, ChildWindowIsReportedInRootCoordinates) {
    // A child at (5, 7) inside its parent at (100, 50) is at (105, 57) on the screen; it is on
    // screen only while its parent is mapped too.
    Window parent = client_->create(100, 50, 400, 300);
    Window child = client_->create(5, 7, 60, 40, parent);
    client_->map(child);
    client_->map(parent);
    RunningProbe probe(display(), child);
    EXPECT_TRUE(probe.wait_for_line(json(105, 57, 60, 40)));
    client_->unmap(parent);
    EXPECT_TRUE(probe.wait_for_line("null"));
    EXPECT_TRUE(probe.running());
    client_->map(parent);
    client_->move(parent, 200, 10);
    EXPECT_TRUE(probe.wait_for_line(json(205, 17, 60, 40)));
}

TEST_F(BoundsProbeX, WindowNumberNobodyHasGivesOneNull) {
    Window vanished = client_->create(0, 0, 10, 10);
    client_->destroy(vanished);
    Window live = client_->create(0, 0, 10, 10);
    client_->map(live);
    test::ProcessOptions options;
    options.env = {"DISPLAY=" + display()};
    options.timeout = 10000ms;
    // A destroyed window's id, and a number whose low 32 bits are a live window's id (X ids are
    // 32-bit; the number must not be cut down to that window).
    for (std::uint64_t number : {std::uint64_t(vanished), (std::uint64_t(1) << 32) + live}) {
        auto r = test::run_process({test::program_path("bounds-probe"), std::to_string(number)}, options);
        EXPECT_EQ(r.status, 0) << number;
        EXPECT_EQ(r.out, "null\n") << number;
        EXPECT_EQ(r.err, "") << number;
    }
}

TEST_F(BoundsProbeX, LostDisplayEndsWithNull) {
    Window win = client_->create(10, 20, 200, 100);
    client_->map(win);
    client_->leave_windows_behind();  // the window stays; only the server will go
    RunningProbe probe(display(), win);
    ASSERT_TRUE(probe.wait_for_line(json(10, 20, 200, 100)));
    server_->stop();
    EXPECT_EQ(probe.wait_exit(), 0);
    ASSERT_FALSE(probe.lines.empty());
    EXPECT_EQ(probe.lines.back(), "null");
    EXPECT_EQ(probe.err(), "");
}

TEST_F(BoundsProbeX, StopsWhenItsOutputCannotBeWritten) {
    Window win = client_->create(10, 20, 200, 100);
    client_->map(win);
    // Writes to /dev/full fail; sampling on for nobody would run as long as the window lives.
    test::TempDir dir;
    test::Child probe({test::program_path("bounds-probe"), std::to_string(win)}, {"DISPLAY=" + display()}, "/dev/full",
                      dir.file("err"));
    EXPECT_EQ(probe.wait(5000ms), 1);
    EXPECT_EQ(test::read_text_file(dir.file("err")), "");
}

// The probe handles no signals: a reader that closes the pipe ends it by SIGPIPE, as it would any
// program that writes lines, unless its starter left SIGPIPE ignored (then the write fails and
// the status is 1, as above).
TEST_F(BoundsProbeX, ClosedPipeEndsItBySigpipe) {
    Window win = client_->create(10, 20, 200, 100);
    client_->map(win);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string program = test::program_path("bounds-probe");
    std::string number = std::to_string(win);
    std::string env_display = "DISPLAY=" + display();
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        dup2(fds[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        char* argv[] = {program.data(), number.data(), nullptr};
        char* envp[] = {env_display.data(), nullptr};
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(fds[1]);
    // One whole line read, then the reader goes away.
    std::string text = read_first_line(fds[0], 10s);
    close(fds[0]);
    EXPECT_EQ(text.substr(0, text.find('\n')), json(10, 20, 200, 100));
    int raw = 0;
    pid_t done = 0;
    auto deadline = Clock::now() + 10s;
    while ((done = waitpid(pid, &raw, WNOHANG)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        FAIL() << "the probe kept running after its reader had gone";
    }
    ASSERT_TRUE(WIFSIGNALED(raw)) << "exit status " << WEXITSTATUS(raw);
    EXPECT_EQ(WTERMSIG(raw), SIGPIPE);
}

TEST(BoundsProbeProgram, BadCommandLineAndNoDisplay) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{}, {}, 2, ""},
        {{"1", "2"}, {}, 2, ""},
        {{"0"}, {}, 2, ""},
        {{"12x"}, {}, 2, ""},
        {{"18446744073709551616"}, {}, 2, ""},
        // No X server to ask: the window cannot be found.
        {{"12"}, {}, 0, "null\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{test::program_path("bounds-probe")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::ProcessOptions options;
        options.env = c.env;
        options.timeout = 10000ms;
        auto r = test::run_process(argv, options);
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

}  // namespace
}  // namespace vemo::bounds_probe
