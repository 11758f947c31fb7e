#pragma once
// The process environment as the settings readers see it: raw bytes by name, read once.
// Tests build one from a list instead of touching the real environment.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

class Environment {
public:
    static Environment from_process();
    static Environment from_envp(const char* const* envp);                     // a NULL-ended "NAME=VALUE" list
    static Environment from_entries(const std::vector<std::string>& entries);  // "NAME=VALUE"

    // The raw value, whatever its bytes; nullopt when unset.
    std::optional<std::string> raw(const std::string& name) const;
    // The value when set and valid UTF-8; a value that is not UTF-8 counts as unset.
    std::optional<std::string> text(const std::string& name) const;
    // text(), with an empty value also counting as unset.
    std::optional<std::string> non_empty(const std::string& name) const;
    // The value of the first name that is set and UTF-8.
    std::optional<std::string> first_set(const std::vector<std::string>& names) const;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace vemo
