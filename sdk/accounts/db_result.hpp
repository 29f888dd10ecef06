// Explicit results for the account modules' calls into the record databases. The
// database layer reports an absent record, the end of a walk or why a file did not open
// through the error state; these adapters are the one place that reads it, so that
// callers decide on a value.
#pragma once

#include <string>

#include "sdk/accounts/bdb.h"

namespace tavo::accounts {

enum class Found { kYes, kAbsent, kFailed };
// Steps of a cursor walk.
enum class Step { kRecord, kEnd, kFailed };

// The result of a record call (TAVOBDbGet, TAVOBDbDelete, bdb::get_int, ...): 0 is
// kYes, -1 with ERR_NOT_FOUND kAbsent, any other -1 kFailed (the error state stays).
Found found_of(int rc);
// The result of one cursor step (TAVOBDbCursorGet and the walks built on it): 0 is
// kRecord, -1 with ERR_DB_END kEnd, any other -1 kFailed.
Step step_of(int rc);

// Why an open of a record database file (TAVOBDbOpen, bdb::open) gave no handle, read
// right after it: no file, a file that is no database of its kind, or another failure.
enum class OpenFailure { kMissing, kNoDatabase, kOther };
OpenFailure open_failure();

// A text record of a mirror (the stored line, without its terminator) into text.
Found lookup_text(TAVOBDB *db, const std::string &key, std::string &text);

}  // namespace tavo::accounts
