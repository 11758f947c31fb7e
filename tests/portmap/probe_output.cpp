/*
 * Parses the key=value words of probe output lines, and polls an output file until a line with a
 * wanted prefix appears.
 */
#include "probe_output.hpp"

#include <sstream>
#include <thread>

#include "support/paths.hpp"

namespace vemo::test {

std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        auto eq = word.find('=');
        // Words without '=' are skipped. The split is at the first '=', and a repeated key keeps
        // its last value.
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

std::string wait_for_line(const std::string& path, std::vector<std::string> prefixes,
                          std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::istringstream lines(read_text_file(path));
        for (std::string line; std::getline(lines, line);)
            for (const auto& p : prefixes)
                if (line.rfind(p, 0) == 0) return line;
        // The file is re-read from the start every 20 ms, and the first matching line in file
        // order wins. An empty string means the time-out passed, and one scan always happens, even
        // with a zero time-out.
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vemo::test
