// bounds-probe: follows one desktop window by its number and writes its on-screen rectangle to
// standard output as one JSON line every 50 ms until the window is gone.
#include <cstdio>
#include <thread>

#include "bounds-probe/probe.hpp"

int main(int argc, char** argv) {
    using namespace vemo::bounds_probe;
    auto server = make_system_window_server();
    auto write_line = [](std::string_view line) {
        return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    };
    auto sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
    return probe_main(argc, argv, *server, write_line, sleep);
}
