// vemo-turn: the relay program of the standard profile.
#include "relay/turn_program.hpp"

int main(int argc, char** argv) { return vemo::relay::run_turn_program(argc, argv); }
