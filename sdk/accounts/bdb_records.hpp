// The records of a mirror file as its gets see them, kept by a process between calls
// (bdb_set.hpp: open_for_use): each key with its first record, in one block of text and
// a sorted index, so that 2,000 users cost little more heap than their lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::bdb {

class Records {
public:
    // Room for this many records of this many key and record bytes in all.
    void reserve(size_t count, size_t bytes)
    {
        index_.reserve(count);
        text_.reserve(bytes);
    }
    // Adds a record in the file's order: of a key that repeats, the first one added is
    // the one found. May throw std::bad_alloc.
    void add(std::string_view key, std::string_view data);
    // After the last add: sorts the index and gives back spare capacity.
    void seal();
    // The record of key (valid while the records live), or nullopt.
    std::optional<std::string_view> find(std::string_view key) const;

private:
    struct Entry {
        uint32_t at, key_len, data_len;  // the key, then its record, at text_[at]
    };
    std::string_view key_of(const Entry &e) const { return {text_.data() + e.at, e.key_len}; }
    std::string text_;
    std::vector<Entry> index_;
};

}  // namespace tavo::bdb
