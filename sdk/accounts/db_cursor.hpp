// A walk over one record database file through its cursor, with explicit steps: the
// step buffers are owned here and freed on every path, and a walk that positioned the
// cursor leaves it as a fresh handle has it.
#pragma once

#include <string_view>

#include "sdk/accounts/bdb.h"
#include "sdk/accounts/db_result.hpp"

namespace tavo::accounts {

class Cursor {
public:
    // Where the walk starts: the first record (then forward), the last one (then
    // backward), or wherever the handle's cursor stands (a C caller's own walk).
    enum class From { kFirst, kLast, kHere };

    // skip_reserved: bookkeeping records ("#...") are stepped over.
    explicit Cursor(TAVOBDB *db, bool skip_reserved = true, From from = From::kFirst);
    ~Cursor();
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    // Whether the cursor could be positioned (a failed one fails its first step).
    bool ok() const { return ok_; }
    // The next record: kRecord (key() and data() hold it until the next step), kEnd after
    // the last, or kFailed (the error state says why).
    Step next();
    std::string_view key() const { return {static_cast<const char *>(key_), static_cast<size_t>(key_size_)}; }
    std::string_view data() const { return {static_cast<const char *>(data_), static_cast<size_t>(data_size_)}; }
    // The data up to its first terminator: a stored text line or name.
    std::string_view text() const;

private:
    TAVOBDB *db_;
    bool skip_;
    From from_;
    bool ok_ = true;
    void *key_ = nullptr, *data_ = nullptr;
    int key_size_ = 0, data_size_ = 0;
};

}  // namespace tavo::accounts
