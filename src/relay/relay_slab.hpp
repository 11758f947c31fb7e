#pragma once
// Registration tokens of the allocations' sockets. A token is (index + 1) * 4 with a generation
// in bits 32-63: a token of a freed entry never finds the entry's next owner, and its low two
// bits are free for the readiness loop to tell a relay socket (00) from the client socket (10)
// of the same entry. Insert reuses the most recently freed index with the next generation, or
// appends an entry with generation 0; remove frees an entry only for its current token.
#include <cstdint>
#include <optional>
#include <vector>

namespace vemo::relay {

template <class T>
class RelaySlab {
public:
    std::uint64_t insert(T value) {
        std::size_t index;
        std::uint64_t generation = 0;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
            generation = (entries_[index].token >> 32) + 1;
        } else {
            index = entries_.size();
            entries_.emplace_back();
        }
        std::uint64_t token = ((generation & 0xFFFFFFFFull) << 32) | (static_cast<std::uint64_t>(index + 1) * 4);
        entries_[index].token = token;
        entries_[index].value = std::move(value);
        return token;
    }

    // The value of a taken entry; nullptr for a stale or unknown token.
    T* find(std::uint64_t token) {
        Entry* e = entry(token);
        return e ? &*e->value : nullptr;
    }

    void remove(std::uint64_t token) {
        if (Entry* e = entry(token)) {
            e->value.reset();
            free_.push_back(static_cast<std::size_t>((token & 0xFFFFFFFFull) / 4) - 1);
        }
    }

private:
    struct Entry {
        std::uint64_t token = 0;
        std::optional<T> value;
    };

    Entry* entry(std::uint64_t token) {
        std::size_t slot = static_cast<std::size_t>((token & 0xFFFFFFFFull) / 4);
        if (slot == 0 || slot > entries_.size()) return nullptr;
        Entry& e = entries_[slot - 1];
        if (e.token != token || !e.value) return nullptr;
        return &e;
    }

    std::vector<Entry> entries_;
    std::vector<std::size_t> free_;
};

}  // namespace vemo::relay
