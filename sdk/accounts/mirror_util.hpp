// What the user, group and share mirrors do alike: name rules, keys, lookups, free ids,
// and opening and closing a set behind its C handle.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

namespace tavo::accounts {

// The error state of a failure, kept across the steps that follow it (side effects,
// signals), which may set codes of their own.
struct SavedError {
    int code = 0;
    const char *file = nullptr;
    int line = 0;
    void save()
    {
        code = TLIBErrGet();
        file = TLIBErrFileGet();
        line = TLIBErrLineGet();
    }
    void restore() const
    {
        if (code)
            TLIBErrSetEx(code, file, line);
    }
};

// 1 to max_chars characters, no leading blank or '-', no trailing blank, and only
// letters, digits, '.', '-', '_', ' ' or non-ASCII bytes.
bool plain_name(const char *name, int max_chars);

// The upper-cased name and its terminator, formed through a buffer of Cap bytes. False
// when it cannot be formed (ERR_BUFFER_TOO_SMALL when too long); the caller logs.
template <int Cap>
bool upper_into(const char *name, std::string &key)
{
    char upper[Cap];
    const int n = TLIBUnicodeUTF8StrUpper(name, upper, Cap);
    if (n < 0 || n >= Cap) {
        if (n >= Cap)
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return false;
    }
    key.assign(upper, static_cast<size_t>(n) + 1);
    return true;
}

// An id mirror's key: "%06d" and its terminator.
std::string id_key(int id);

// Whether key is stored in the name mirror; with name, the stored name (the line up to
// its first ':') is copied into it. 1, or 0 with not_found_err when absent.
int check_exists(TAVOBDB *names, const char *key, int key_len, char *name, int size, int not_found_err);

// The last id of an id mirror (reserved keys skipped): kRecord with id, kEnd when it
// holds none, or kFailed.
Step last_id(TAVOBDB *ids, int &id);

// The first id from start (wrapping from max to min) that the id mirror does not hold;
// -1 with full_err when every id is taken.
int first_free_id(TAVOBDB *ids, int start, int min, int max, int full_err);

// Opens (or builds) the set under base into *ppdb, reusing the handle it holds: 1 built,
// 0 opened, -1 (and *ppdb null).
template <class Db>
int open_set_at(const bdb::SetLayout &layout, const std::string &base, Db **ppdb)
{
    std::unique_ptr<Db> db(*ppdb ? *ppdb : new Db);
    *ppdb = nullptr;
    const int rc = bdb::open_or_build(layout, base, db->set);
    if (rc >= 0)
        *ppdb = db.release();
    return rc;
}

// Closes the set and frees its handle: 0, or -1 when a file could not be closed cleanly.
template <class Db>
int close_set(Db *db)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int rc = db->set.close();
    delete db;
    return rc;
}

struct SetCloser {
    template <class Db>
    void operator()(Db *db) const { close_set(db); }
};
template <class Db>
using SetHandle = std::unique_ptr<Db, SetCloser>;

// How a live set that cannot be opened is reported: by its cause (ERR_NOT_PRESENT,
// ERR_ACCESS_DENIED, ERR_BAD_FORMAT, ...), or as ERR_OPEN_FAILED with the cause in the
// log. A handle that cannot be allocated is ERR_OUT_OF_MEMORY either way.
enum class OpenReport { kCause, kOpenFailed };

// The one way to open a live set behind its C handle: the handle is made and its set
// opened for use (checked, and rebuilt when stale). Null on failure.
template <class Db>
SetHandle<Db> open_live(const bdb::SetLayout &layout, OpenReport report)
{
    SetHandle<Db> db(new (std::nothrow) Db);
    if (!db) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (bdb::open_for_use(layout, db->set) != 0) {
        if (report == OpenReport::kOpenFailed)
            TLIB_LOG(LOG_ERR, "%s open failed. tavoerr=0x%04X", layout.base, TLIBErrGet());
        db.reset();
        if (report == OpenReport::kOpenFailed)
            TLIB_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    return db;
}

}  // namespace tavo::accounts
