// Database sets: the mirror files of one family of text files, opened together, built
// from the text files and rebuilt beside the live files when a text file has changed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.hpp"
#include "sdk/core/file_lock.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::bdb {

struct MirrorFile {
    const char *suffix;  // appended to the set's base path
    int kind;            // TAVOBDB_KIND_*
    mode_t mode;         // 0600 for files that hold password hashes
    const char *text;    // appliance path of the text file whose stamp it keeps
    // Older builds do not have the text file yet: a missing one counts as empty.
    bool may_be_missing = false;
};

class Set;

struct SetLayout {
    const char *base;                 // appliance path, e.g. "/tmp/.db.user"
    std::span<const MirrorFile> files;
    std::span<const int> check_order; // files whose text is compared, in this order
    const char *old_open_call;        // names the failed open of the old set in the log
    // Fills a new, empty set from the text files; the stamps are stored afterwards.
    int (*build)(Set &set);
};

// The open files of a set, in the layout's file order; closes them on every path.
class Set {
public:
    Set() = default;
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
    ~Set() { close(); }

    TAVOBDB *at(size_t i) const { return i < dbs_.size() ? dbs_[i].get() : nullptr; }
    bool empty() const { return dbs_.empty(); }
    // 0, or -1 when a file could not be closed cleanly (every file is closed anyway).
    // A stamp that store_stamps left for the first file is stored only after every
    // other file closed cleanly (see store_stamps).
    int close();

    // Called before the first change of the records: from here until the text files
    // are written and the stamps stored again (store_stamps), the set differs from its
    // files. The stored stamp is forgotten on disk at once, so that whoever opens the
    // set after a crash or a failure rebuilds it from the files. 0, or -1.
    int begin_change();
    bool changed() const { return changed_; }
    // After a failed change: the set is closed (it is stale on disk and rebuilt at the
    // next open), so that nothing reaches the files through this handle any more.
    void abandon()
    {
        first_stamp_.reset();
        close();
    }

private:
    friend int open_files(const SetLayout &, const std::string &, Set &, bool);
    friend int store_stamps(const SetLayout &, Set &);
    friend int open_for_use(const SetLayout &, Set &);
    int settle_first();
    std::vector<Handle> dbs_;
    bool changed_ = false;
    std::optional<timespec> first_stamp_;  // stored by close() when the others closed cleanly
    // Opened without a check, from what this process knew of the set (bdb_set.cpp:
    // Known); records that its gets read are kept there when it closes.
    const SetLayout *known_layout_ = nullptr;
    unsigned long known_id_ = 0;
};

// One call's edit of a set's records: begin() right before its first write. A call that
// leaves after begin() without done() failed part-way, and the set is abandoned: the
// next open rebuilds it from the text files, so the partial edit never reaches them.
class Edit {
public:
    explicit Edit(Set &set) : set_(set) {}
    ~Edit()
    {
        if (started_ && !done_)
            set_.abandon();
    }
    Edit(const Edit &) = delete;
    Edit &operator=(const Edit &) = delete;

    int begin()
    {
        started_ = true;
        return set_.begin_change();
    }
    bool started() const { return started_; }
    int done()
    {
        done_ = true;
        return 0;
    }

private:
    Set &set_;
    bool started_ = false;
    bool done_ = false;
};

// Opens the live set for use: first finishes the file transactions that a process left
// behind when it died (their files are the truth), then builds the set beside the live
// files when any is missing, checks it against its text files and rebuilds it when one
// changed. set may hold a previous handle of this set, which is checked and replaced
// when it is stale. A set that this process found current before, whose mirror and
// text files and the folder of commit records have not changed since (one stat each),
// is not checked again: its files are opened at their first use, and gets are answered
// from the records that earlier gets of this process read.
int open_for_use(const SetLayout &layout, Set &set);

// Opens the set under base (a resolved path that the suffixes follow) as it is, or
// builds it there when a file is missing or damaged: 1 built, 0 opened, -1.
int open_or_build(const SetLayout &layout, const std::string &base, Set &set);

// Builds a complete new set beside the one under base, renames it over it, marks the
// replaced files deprecated and opens the new set into set (closing what it held).
int rebuild(const SetLayout &layout, const std::string &base, Set &set);

// Opens every file of the set under base (a resolved path that the suffixes follow);
// with create, files are made as needed and new ones get the deprecated flag 0. 0, 1
// when a file is missing or no database (the set is made anew), or -1.
int open_files(const SetLayout &layout, const std::string &base, Set &set, bool create);

// Stores the current stamps of the text files in the set's files (after a dump wrote
// them, so that the next check does not rebuild); the set matches its files again once
// it is closed. The first file's stamp, the one begin_change forgets, says for the whole
// set that it is current, so it may reach the disk only after every record of the
// change: the other files get their stamps now and are synced by their close (Berkeley
// DB syncs a written file when it closes), and close() stores the first file's stamp
// after they closed cleanly and the first file's records are synced. A set that is
// closed uncleanly or changed again first keeps no stamp there and is rebuilt.
int store_stamps(const SetLayout &layout, Set &set);

// The stamp of a mirrored text file: its modification time, or {0, -1} for a missing
// file that may be missing. 0, or -1 (ERR_NOT_PRESENT, ERR_STAT_FAILED, ...).
int text_stamp(const MirrorFile &file, timespec &stamp);

// A set opened for one operation under named locks (request word: lock bits and the
// flock operation, five seconds to get them); closed and unlocked on every path. Db is
// the module's handle type, which holds the set as its member `set`.
template <class Db>
class Session {
public:
    Session(const SetLayout &layout, int lock_request) : lock_(lock_request, 5)
    {
        if (!lock_.held()) {
            TLIB_LOG(LOG_ERR, "ErrTLIBFileLock() failed!! tavoerr=[0x%04X]", TLIBErrGet());
            return;
        }
        if (open_for_use(layout, db_.set) != 0) {
            TLIB_LOG(LOG_ERR, "%s open failed. tavoerr=0x%04X", layout.base, TLIBErrGet());
            TLIB_ERR(ERR_OPEN_FAILED);
            return;
        }
        ok_ = true;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { finish(); }

    // False when a lock or the open failed (ERR_LOCK_FAILED, ERR_OPEN_FAILED).
    bool ok() const { return ok_; }
    Db *db() { return &db_; }
    // Closes the set and releases the locks: 0, or -1 when a file could not be closed
    // cleanly or a lock released (ERR_UNLOCK_FAILED).
    int finish()
    {
        const int closed = db_.set.close();
        if (lock_.release() != 0) {
            TLIB_ERR(ERR_UNLOCK_FAILED);
            return -1;
        }
        return closed;
    }
    // finish() after a change that is stored: a failure is logged, and the change
    // stands (a set that was not closed cleanly is rebuilt at its next open).
    void finish_stored()
    {
        if (finish() != 0)
            TLIB_LOG(LOG_ERR, "closing after a stored change failed. tavoerr=0x%04X", TLIBErrGet());
    }

private:
    tavo::ScopedFileLock lock_;
    Db db_;
    bool ok_ = false;
};

}  // namespace tavo::bdb
