#pragma once
// The front door of vemo-node: a table of run modes picked by the first argument. Each mode
// reads its own arguments and environment, runs, and turns the first error that reaches it
// into one stop text and one exit status of its own family.
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/web_assets.hpp"

namespace vemo {

enum class RunMode { Standard, Supervised, PortmapCheck };

struct StopReport {
    std::string text;  // one line, without its newline; empty for a normal end
    int status = 0;
};

// What the process was started with, as main gets it (argv[0] is the program).
struct ProgramInput {
    WebAssets assets;
    int argc = 0;
    char** argv = nullptr;
    char** envp = nullptr;
};

// One run mode of the program.
struct RunModeEntry {
    RunMode mode;
    // The first argument that picks this mode, compared byte for byte; empty for the mode that
    // runs when no other word matches.
    std::string_view word;
    // Reads the mode's arguments (those after its word) and environment, runs the mode, and
    // returns the exit status of a run that ended normally; a failed run writes its stop text
    // and ends the process inside.
    int (*run)(const ProgramInput& input, std::span<char* const> args);
    // The stop text and status for how a run ended (nullptr: success); null for a mode that
    // writes its own report and returns its own status.
    StopReport (*stop_report)(std::exception_ptr error);
};

// Every run mode; the default (the standard service) is the last row.
std::span<const RunModeEntry> run_modes();

// The row that the first argument picks: "portmap" and "supervised" exactly, anything else
// (or no argument at all) the standard service.
const RunModeEntry& pick_run_mode(const ProgramInput& input);

// The arguments after the mode's word.
std::span<char* const> mode_arguments(const ProgramInput& input, const RunModeEntry& mode);

// The stop text and exit status for how a run of the mode ended (nullptr: success), from the
// mode's own family. A mode that writes its own report has none: an error is status 1, silent.
StopReport stop_report(RunMode mode, std::exception_ptr error);

// Ignores SIGPIPE, restores the default SIGCHLD, and opens /dev/null on any of the descriptors
// 0, 1 and 2 that is closed.
void prepare_process();

}  // namespace vemo
