// vemo-node: the first argument picks the run mode ("portmap", "supervised", or the standard
// service), which runs to its end.
#include "service/entry.hpp"

extern char** environ;

int main(int argc, char** argv) {
    vemo::prepare_process();
    const vemo::ProgramInput input{vemo::embedded_web_assets(), argc, argv, environ};
    const vemo::RunModeEntry& mode = vemo::pick_run_mode(input);
    return mode.run(input, vemo::mode_arguments(input, mode));
}
