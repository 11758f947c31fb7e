#include "service/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "portmap/check.hpp"
#include "service/environment.hpp"
#include "service/runtime.hpp"
#include "service/service.hpp"
#include "service/supervised/environment.hpp"

namespace vemo {
namespace {

constexpr const char* could_not_start = "Vemo could not start.";
constexpr const char* options_sentence =
    "supervised mode takes only its documented options, each once except --control-relay and "
    "--relay-port-map";

// Writes the line and ends the process at once: the runtime's threads may still be running,
// so no static destructor may run after this.
[[noreturn]] void stop_now(const StopReport& report) {
    if (!report.text.empty()) {
        std::string line = report.text + "\n";
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::_exit(report.status);
}

std::unique_ptr<Runtime> build_runtime() {
    try {
        return std::make_unique<Runtime>();
    } catch (...) {
        stop_now({could_not_start, 1});
    }
}

// Runs a service's top-level task to its end. After a success the runtime is shut down and 0
// returned; after a failure the stop text is written and the process ends at once.
int run_to_end(StopReport (*report)(std::exception_ptr), std::unique_ptr<Runtime> runtime, asio::awaitable<void> task) {
    std::exception_ptr error = runtime->run(std::move(task));
    if (error) stop_now(report(error));
    runtime->shutdown();
    return 0;
}

StopReport standard_stop_report(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const SetupError& e) {
        return {"Vemo setup is not ready: " + e.message() + ".", 1};
    } catch (...) {}
    return {"Vemo setup is not ready. Check the service configuration.", 1};
}

StopReport supervised_stop_report(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const CannotHost& e) {
        return {std::string("Vemo supervised mode stopped: ") + e.what() + ".", 3};
    } catch (const SetupError& e) {
        return {"Vemo supervised mode stopped: " + e.message() + ".", 1};
    } catch (...) {}
    return {"Vemo supervised mode stopped. Check the supervisor's settings.", 1};
}

// The standard service: its settings are the process environment, read as a whole here and
// interpreted by start_service; further arguments are ignored.
int run_standard_mode(const ProgramInput& input, std::span<char* const>) {
    Environment env = Environment::from_envp(input.envp);
    auto runtime = build_runtime();
    auto task = start_service(*runtime, input.assets, std::move(env));
    return run_to_end(standard_stop_report, std::move(runtime), std::move(task));
}

// Supervised mode: its options are checked for text before anything else starts, its
// environment is collected once the runtime exists.
int run_supervised_mode(const ProgramInput& input, std::span<char* const> args) {
    std::vector<std::string> options;
    for (const char* arg : args) {
        if (!is_valid_utf8(arg))
            stop_now(supervised_stop_report(std::make_exception_ptr(setup_error(options_sentence))));
        options.emplace_back(arg);
    }
    auto runtime = build_runtime();
    SupervisedEnv env;
    try {
        env = collect_supervised_env(input.envp);
    } catch (...) {
        stop_now(supervised_stop_report(std::current_exception()));
    }
    // The supervisor's line writer and the standard-input watch: built once per run, and
    // handed to run_supervised with the options and the environment.
    auto emitter = make_stdout_emitter();
    auto stdin_watch = std::make_shared<StdinWatch>();
    auto task =
        run_supervised(*runtime, std::move(options), std::move(env), std::move(emitter), std::move(stdin_watch));
    return run_to_end(supervised_stop_report, std::move(runtime), std::move(task));
}

// The port-mapping check: raw arguments, no runtime; it prints its own report.
int run_portmap_mode(const ProgramInput&, std::span<char* const> args) {
    return run_portmap_check(std::vector<std::string>(args.begin(), args.end()));
}

const RunModeEntry modes[] = {
    {RunMode::PortmapCheck, "portmap", run_portmap_mode, nullptr},
    {RunMode::Supervised, "supervised", run_supervised_mode, supervised_stop_report},
    {RunMode::Standard, "", run_standard_mode, standard_stop_report},
};

}  // namespace

std::span<const RunModeEntry> run_modes() { return modes; }

const RunModeEntry& pick_run_mode(const ProgramInput& input) {
    const RunModeEntry& fallback = modes[std::size(modes) - 1];
    if (input.argc < 2) return fallback;
    const std::string_view first = input.argv[1];
    for (const auto& mode : modes)
        if (!mode.word.empty() && mode.word == first) return mode;
    return fallback;
}

std::span<char* const> mode_arguments(const ProgramInput& input, const RunModeEntry& mode) {
    const int skip = mode.word.empty() ? 1 : 2;
    if (input.argc <= skip) return {};
    return {input.argv + skip, static_cast<std::size_t>(input.argc - skip)};
}

StopReport stop_report(RunMode mode, std::exception_ptr error) {
    for (const auto& entry : modes)
        if (entry.mode == mode && entry.stop_report) return entry.stop_report(error);
    return error ? StopReport{"", 1} : StopReport{};
}

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    // An "ignore" inherited from whoever started us would have the kernel reap our children
    // itself, and the node could no longer see its relay exit.
    ::signal(SIGCHLD, SIG_DFL);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() returns the lowest free descriptor, which is this one.
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) ::close(opened);
        }
    }
}

}  // namespace vemo
