#pragma once
// Reading the lines that the probe programs print, for the router tests.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vemo::test {

// The "key=value" words of one line.
std::map<std::string, std::string> fields_of(const std::string& line);

// The first line of the file that starts with one of the prefixes, waiting up to the time-out.
std::string wait_for_line(const std::string& path, std::vector<std::string> prefixes,
                          std::chrono::milliseconds timeout);

}  // namespace vemo::test
