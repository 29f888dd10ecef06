/*
 * Turns the database layer's -1 returns into explicit results by reading the error state right
 * after the call. Each caller then branches on a value instead of on an error code.
 */
#include "sdk/accounts/db_result.hpp"

#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

Found found_of(int rc)
{
    if (rc == 0)
        return Found::kYes;
    return TLIBErrGet() == ERR_NOT_FOUND ? Found::kAbsent : Found::kFailed;
}

Step step_of(int rc)
{
    if (rc == 0)
        return Step::kRecord;
    return TLIBErrGet() == ERR_DB_END ? Step::kEnd : Step::kFailed;
}

OpenFailure open_failure()
{
    switch (TLIBErrGet()) {
    case ERR_FILE_NOT_FOUND: return OpenFailure::kMissing;
    case ERR_DB_INVALID: return OpenFailure::kNoDatabase;
    default: return OpenFailure::kOther;
    }
}

Found lookup_text(TAVOBDB *db, const std::string &key, std::string &text)
{
    std::optional<std::string> got = tavo::user::get_text(db, key);
    // get_text leaves the error state set, so found_of(-1) reads it: a missing record gives
    // kAbsent and any other failure gives kFailed.
    if (!got)
        return found_of(-1);
    text = std::move(*got);
    return Found::kYes;
}

}  // namespace tavo::accounts
