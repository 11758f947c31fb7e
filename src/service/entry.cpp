#include "service/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "service/runtime.hpp"
#include "service/service.hpp"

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

void run_mode(RunMode mode, Runtime& runtime, asio::awaitable<void> task) {
    std::exception_ptr error = runtime.run(std::move(task));
    if (error) stop_now(stop_report(mode, error));
    runtime.shutdown();
}

}  // namespace

SupervisedEnv collect_supervised_env(const char* const* envp) {
    SupervisedEnv env;
    for (; envp && *envp; ++envp) {
        std::string_view entry = *envp;
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
        bool vemo_name = name.size() >= 5 && name.substr(0, 5) == "VEMO_";
        if (!is_valid_utf8(name)) {
            if (vemo_name) env.unknown_setting = true;
            continue;
        }
        auto text_or_refuse = [&](std::optional<std::string>& field, const char* message) {
            if (!is_valid_utf8(value)) throw setup_error(message);
            field = std::string(value);
        };
        auto text_or_unset = [&](std::optional<std::string>& field) {
            if (is_valid_utf8(value))
                field = std::string(value);
            else
                field.reset();
        };
        if (name == "VEMO_ROOM_SEAL")
            text_or_refuse(env.room_seal, "VEMO_ROOM_SEAL must be unset or required in supervised mode");
        else if (name == "VEMO_LOCAL_TEST")
            text_or_refuse(env.local_test, "VEMO_LOCAL_TEST must be unset or true");
        else if (name == "VEMO_TURN_SECRET")
            text_or_refuse(env.turn_secret, "VEMO_TURN_SECRET must contain at least 32 bytes");
        else if (name == "VEMO_SOCKS_PROXY")
            text_or_unset(env.socks_proxy);
        else if (name == "VEMO_CONTROL_CA_FILE")
            text_or_unset(env.control_ca_file);
        else if (vemo_name)
            env.unknown_setting = true;
    }
    return env;
}

StopReport stop_report(RunMode mode, std::exception_ptr error) {
    if (!error) return {};
    const bool standard = mode == RunMode::Standard;
    try {
        std::rethrow_exception(error);
    } catch (const CannotHost& e) {
        if (!standard) return {std::string("Vemo supervised mode stopped: ") + e.what() + ".", 3};
    } catch (const SetupError& e) {
        if (standard) return {"Vemo setup is not ready: " + e.message() + ".", 1};
        return {"Vemo supervised mode stopped: " + e.message() + ".", 1};
    } catch (...) {
    }
    if (standard) return {"Vemo setup is not ready. Check the service configuration.", 1};
    return {"Vemo supervised mode stopped. Check the supervisor's settings.", 1};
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

void run_service_main(const WebAssets& assets, int argc, char** argv, char** envp) {
    if (argc >= 2 && std::strcmp(argv[1], "supervised") == 0) {
        std::vector<std::string> options;
        for (int i = 2; i < argc; ++i) {
            if (!is_valid_utf8(argv[i])) stop_now(stop_report(RunMode::Supervised,
                                                               std::make_exception_ptr(setup_error(options_sentence))));
            options.emplace_back(argv[i]);
        }
        auto runtime = build_runtime();
        SupervisedEnv env;
        try {
            env = collect_supervised_env(envp);
        } catch (...) {
            stop_now(stop_report(RunMode::Supervised, std::current_exception()));
        }
        auto emitter = make_stdout_emitter();
        auto stdin_watch = std::make_shared<StdinWatch>();
        run_mode(RunMode::Supervised, *runtime,
                 run_supervised(*runtime, std::move(options), std::move(env), std::move(emitter), std::move(stdin_watch)));
        return;
    }
    auto runtime = build_runtime();
    run_mode(RunMode::Standard, *runtime, start_service(*runtime, assets));
}

}  // namespace vemo
