// The one-block records the C API hands out (user, group and share records): a header,
// then the record's strings, in one heap block that the caller frees with one free()
// and may hand back to be grown and reused. A record type has a member cbSize, the
// block's allocated bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavo::accounts {

class RecordBlock {
public:
    // How empty strings are laid out: each with a terminator of its own, or all at the
    // block's last byte (which the last string's terminator or a zero byte of its own
    // makes).
    enum class Empty { kOwnByte, kLastByte };

    // head: the header and whatever follows it before the strings (a pointer array).
    RecordBlock(size_t head, Empty empty) : need_(head), head_(head), empty_(empty) {}

    // Counts a string that place() copies later, in the same order.
    void count(std::string_view s)
    {
        if (!s.empty() || empty_ == Empty::kOwnByte)
            need_ += s.size() + 1;
    }
    // One zero byte at the end of the block.
    void count_zero_byte() { ++need_; }
    size_t size() const { return need_; }

    // Grows the caller's block to size() (a new one when *pp is null). *pp is what the
    // allocation left even when it fails (null when it freed the old block). The header
    // is the caller's to fill, cbSize aside. Null with the error state set
    // (ERR_BAD_PARAMETERS for a record of 2 GiB or more, ERR_OUT_OF_MEMORY).
    template <class Rec>
    Rec *allocate(Rec **pp)
    {
        void *block = *pp;
        int allocated = *pp ? (*pp)->cbSize : 0;
        const int rc = grow(&block, &allocated);
        *pp = static_cast<Rec *>(block);
        if (rc != 0)
            return nullptr;
        (*pp)->cbSize = allocated;
        return *pp;
    }

    // After allocate(): the next string's copy (its terminator included; an empty one
    // as the layout says).
    char *place(std::string_view s);
    // The block's last byte as sized, made zero.
    char *last_byte() const;

private:
    int grow(void **pblock, int *pallocated);

    size_t need_, head_;
    Empty empty_;
    char *base_ = nullptr;
    size_t at_ = 0;
};

}  // namespace tavo::accounts
