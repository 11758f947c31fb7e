/*
 * Reads a NULL-ended "NAME=VALUE" list into a name-to-value map once, and answers every lookup
 * from that map. The accessors narrow one another in turn: raw returns any bytes, text drops
 * values that are not UTF-8, non_empty also drops empty ones, and first_set tries names in order
 * through text.
 */
#include "service/environment.hpp"

#include "common/utf8.hpp"

extern char** environ;

namespace vemo {

Environment Environment::from_process() { return from_envp(environ); }

Environment Environment::from_envp(const char* const* envp) {
    std::vector<std::string> entries;
    // A null envp gives an empty environment; the loop stops at the terminating null pointer.
    for (; envp && *envp; ++envp) entries.emplace_back(*envp);
    return from_entries(entries);
}

Environment Environment::from_entries(const std::vector<std::string>& entries) {
    Environment env;
    for (const auto& entry : entries) {
        // The split is at the first '=', so "A=b=c" gives A the value "b=c"; an entry with no '='
        // is skipped.
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        // The first definition of a name is the one getenv() would see.
        env.values_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

std::optional<std::string> Environment::raw(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Environment::text(const std::string& name) const {
    auto v = raw(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> Environment::non_empty(const std::string& name) const {
    auto v = text(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// A name whose value is not UTF-8 is passed over, but an empty value counts as set and ends the
// search.
std::optional<std::string> Environment::first_set(const std::vector<std::string>& names) const {
    for (const auto& n : names)
        if (auto v = text(n)) return v;
    return std::nullopt;
}

}  // namespace vemo
