// Database sets: the mirror files of one family of text files, opened together, built
// from the text files and rebuilt beside the live files when a text file has changed.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.hpp"

namespace tavo::bdb {

struct MirrorFile {
    const char *suffix;  // appended to the set's base path
    int kind;            // TAVOBDB_KIND_*
    mode_t mode;         // 0600 for files that hold password hashes
    const char *text;    // appliance path of the text file whose stamp it keeps
};

class Set;

struct SetSpec {
    const char *base;                 // appliance path, e.g. "/tmp/.db.user"
    std::span<const MirrorFile> files;
    std::span<const int> check_order; // files whose text is compared, in this order
    const char *old_open_call;        // names the failed open of the old set in the log
    // Fills a new, empty set from the text files; the stamps are stored afterwards.
    int (*build)(Set &set);
};

// The open files of a set, in the spec's file order; closes them on every path.
class Set {
public:
    Set() = default;
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
    ~Set() { close(); }

    TAVOBDB *at(size_t i) const { return i < dbs_.size() ? dbs_[i].get() : nullptr; }
    bool empty() const { return dbs_.empty(); }
    // 0, or -1 when a file could not be closed cleanly (every file is closed anyway).
    int close();

private:
    friend int open_files(const SetSpec &, const std::string &, Set &, bool);
    std::vector<Handle> dbs_;
};

// Opens the live set for use: built beside the live files when any is missing, checked
// against its text files and rebuilt when one changed. set may hold a previous handle
// of this set, which is checked and replaced when it is stale.
int open_for_use(const SetSpec &spec, Set &set);

// Opens every file of the set under base (a resolved path that the suffixes follow);
// with create, files are made as needed and new ones get the deprecated flag 0.
int open_files(const SetSpec &spec, const std::string &base, Set &set, bool create);

// Stores the current stamps of the text files in the set's files (after a dump wrote
// them, so that the next check does not rebuild).
int store_stamps(const SetSpec &spec, Set &set);

}  // namespace tavo::bdb
