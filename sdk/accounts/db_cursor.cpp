/*
 * Walks one record database through its cursor. The constructor moves the cursor to the first or
 * last record unless the walk starts where it already stands. Each next() fetches one record into
 * the key and data buffers this object holds, then switches the cursor type so that later steps
 * move on from that end. The destructor frees both buffers and puts back the next-record type.
 */
#include "sdk/accounts/db_cursor.hpp"

#include <cstdlib>
#include <cstring>

namespace tavo::accounts {

Cursor::Cursor(TAVOBDB *db, bool skip_reserved, From from) : db_(db), skip_(skip_reserved), from_(from)
{
    if (from_ != From::kHere)
        ok_ = TAVOBDbCursorSetType(db_, from_ == From::kFirst ? TAVOBDB_CURSOR_FIRST : TAVOBDB_CURSOR_LAST) == 0;
}

Cursor::~Cursor()
{
    free(key_);
    free(data_);
    if (from_ != From::kHere && ok_)
        TAVOBDbCursorSetType(db_, TAVOBDB_CURSOR_NEXT);
}

Step Cursor::next()
{
    if (!ok_)
        return Step::kFailed;
    const Step step = step_of(TAVOBDbCursorGet(db_, skip_ ? 1 : 0, &key_, &key_size_, &data_, &data_size_));
    // The first step went to an end: the following ones move on from there.
    if (step == Step::kRecord && from_ != From::kHere)
        TAVOBDbCursorSetType(db_, from_ == From::kFirst ? TAVOBDB_CURSOR_NEXT : TAVOBDB_CURSOR_PREV);
    return step;
}

std::string_view Cursor::text() const
{
    const char *d = static_cast<const char *>(data_);
    // With no data the view is empty. strnlen stops at data_size_, so a record without a
    // terminator is cut at its stored size.
    return {d, d ? strnlen(d, static_cast<size_t>(data_size_)) : 0};
}

}  // namespace tavo::accounts
