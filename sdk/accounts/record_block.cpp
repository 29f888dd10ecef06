/*
 * Writes a record's strings into its block after the header. grow() sizes the block to the total
 * that count() gathered and resets the write position, then place() copies the strings in the same
 * order.
 */
#include "sdk/accounts/record_block.hpp"

#include <cstdint>
#include <cstring>

#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::accounts {

int RecordBlock::grow(void **pblock, int *pallocated)
{
    if (need_ > INT32_MAX) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (TAVOCheckAndRealloc(pblock, pallocated, static_cast<int>(need_)) != 0)
        return -1;
    base_ = static_cast<char *>(*pblock);
    at_ = head_;
    *last_byte() = '\0';
    return 0;
}

char *RecordBlock::place(std::string_view s)
{
    if (s.empty() && empty_ == Empty::kLastByte)
        return last_byte();
    char *out = base_ + at_;
    if (!s.empty())
        memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    at_ += s.size() + 1;
    return out;
}

char *RecordBlock::last_byte() const { return base_ + need_ - 1; }

}  // namespace tavo::accounts
