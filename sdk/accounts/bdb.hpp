// Record databases inside the library: opening with a chosen mode, handle ownership,
// and the reserved keys that the set protocols use.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

#include "sdk/accounts/bdb.h"
#include "sdk/accounts/bdb_records.hpp"

namespace tavo::bdb {

// TAVOBDbOpen with the mode a new file gets (0600 for mirrors that hold hashes).
TAVOBDB *open(const char *path, int flags, int kind, mode_t mode);

// A handle of the file at path that opens it (O_RDWR, with open's checks) at the first
// call that needs the file; until then, when records are given, gets are answered from
// them. For a set whose files are known to be unchanged since records were read.
TAVOBDB *open_lazy(const char *path, int kind, mode_t mode, std::shared_ptr<const Records> records);
bool is_open(const TAVOBDB *db);
bool has_records(const TAVOBDB *db);
// Whether a get was asked of the handle.
bool was_read(const TAVOBDB *db);
// Every record of the file, read through the handle; null with the error state set.
std::shared_ptr<const Records> load_records(TAVOBDB *db);
// Counts the calls of this process that may change a file (set, delete, sync).
unsigned long writes();

// Deletes the one record that has this key and this data (other records of a key that
// may repeat stay). 0, or -1 (ERR_NOT_FOUND when there is none).
int delete_record(TAVOBDB *db, const void *key, int key_len, const void *data, int data_len);

// Writes the cached records of the handle to its file and syncs it. 0, or -1.
int sync(TAVOBDB *db);

// The descriptor of the open file (to tell whether the path still names it).
int descriptor(TAVOBDB *db);

struct Closer {
    void operator()(TAVOBDB *db) const { TAVOBDbClose(db); }
};
using Handle = std::unique_ptr<TAVOBDB, Closer>;

// The modification time of a mirrored text file, to the nanosecond: stored as the
// sync time (seconds) and "#TAVO@SYNC@NSEC".
int stamp_set(TAVOBDB *db, const timespec &mtime);
// 1 when the stored stamp differs from mtime or is missing (an interrupted build),
// 0 when equal, -1 when it cannot be read.
int stamp_differs(TAVOBDB *db, const timespec &mtime);

// Forgets the stored stamp and writes that to the file at once: a change of the mirrors
// that stops before the text files are written again makes the next check rebuild them
// from the text files. The dump stores the stamps again (bdb_set.hpp: store_stamps).
int stamp_forget(TAVOBDB *db);

// A stored 4-byte big-endian integer under a reserved key: 0, or -1 (ERR_NOT_FOUND when
// absent, ERR_BAD_FORMAT when the record is not 4 bytes).
int get_int(TAVOBDB *db, const void *key, int key_len, int32_t &value);
int set_int(TAVOBDB *db, const void *key, int key_len, int32_t value);

}  // namespace tavo::bdb
