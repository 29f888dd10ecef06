/*
 * A string-to-string hash table kept in one calloc block: a header, nBucket pairs of 32-bit
 * offsets (key, value) into the block, then a string area filled from offNext onwards. Lookups
 * probe linearly from the key's home bucket. An offset of 0 means no string, a 0/0 pair is a
 * never-used bucket, and a pair with only the key cleared is a removed bucket that probing passes
 * over. Strings are only appended. Space comes back only when ensure_room rebuilds the table and
 * frees the old block, so any pointer into a table is invalid after a set that grows it.
 */
#include "sdk/core/sz_hash.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/core/kv_line.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

constexpr uint32_t kHeaderSize = 20;
// Offsets are 32-bit and sizes pass through int arguments.
constexpr uint64_t kMaxBlock = 0x7FFFFFFF;

uint32_t *pair(SZHASH *h, uint32_t i)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(h) + kHeaderSize) + 2 * i;
}
const uint32_t *pair(const SZHASH *h, uint32_t i) { return pair(const_cast<SZHASH *>(h), i); }
const char *str_at(const SZHASH *h, uint32_t off) { return reinterpret_cast<const char *>(h) + off; }
char *str_at(SZHASH *h, uint32_t off) { return reinterpret_cast<char *>(h) + off; }
uint32_t area_start(const SZHASH *h) { return kHeaderSize + 8 * h->nBucket; }
bool is_empty(const SZHASH *h, uint32_t i) { return pair(h, i)[0] == 0 && pair(h, i)[1] == 0; }
bool holds(const SZHASH *h, uint32_t i, const char *key)
{
    return pair(h, i)[0] != 0 && strcmp(str_at(h, pair(h, i)[0]), key) == 0;
}
bool inside(const SZHASH *h, const char *p)
{
    auto base = reinterpret_cast<uintptr_t>(h), at = reinterpret_cast<uintptr_t>(p);
    return at >= base && at < base + area_start(h) + h->cbCapacity;
}

// The sum of the key's bytes as big-endian 32-bit words, the last one zero-padded.
uint32_t home_bucket(const SZHASH *h, const char *key)
{
    // Example: "abcde" sums 0x61626364 and 0x65000000; the remainder by nBucket is the home
    // bucket.
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    size_t n = strlen(key);
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k)
            word = word << 8 | (i + k < n ? p[i + k] : 0);
        sum += word;
    }
    return sum % h->nBucket;
}

int lookup(const SZHASH *h, const char *key)
{
    const uint32_t home = home_bucket(h, key), b = h->nBucket;
    if (is_empty(h, home))
        return -1;
    if (holds(h, home, key))
        return static_cast<int>(home);
    // Each other bucket is visited at most once. A never-used bucket ends the search; a removed
    // one does not.
    for (uint32_t i = (home + 1) % b; i != home; i = (i + 1) % b) {
        if (holds(h, i, key))
            return static_cast<int>(i);
        if (is_empty(h, i))
            return -1;
    }
    return -1;
}

struct Slot {
    int index;
    bool found;
};

// The bucket holding key, else where it goes: home when empty, otherwise the first
// bucket after home without a key (tombstones are reused).
Slot slot_for_set(const SZHASH *h, const char *key)
{
    const uint32_t home = home_bucket(h, key), b = h->nBucket;
    if (is_empty(h, home))
        return {static_cast<int>(home), false};
    if (holds(h, home, key))
        return {static_cast<int>(home), true};
    int free_slot = -1;
    for (uint32_t i = (home + 1) % b; i != home; i = (i + 1) % b) {
        if (holds(h, i, key))
            return {static_cast<int>(i), true};
        // Only the first key-free bucket is kept. The probe goes on to a never-used bucket so that
        // the same key further on is still found. An index of -1 means every bucket holds another
        // key.
        if (pair(h, i)[0] == 0) {
            if (free_slot < 0)
                free_slot = static_cast<int>(i);
            if (is_empty(h, i))
                break;
        }
    }
    return {free_slot, false};
}

PSZHASH alloc_table(uint64_t buckets, uint64_t capacity)
{
    uint64_t size = kHeaderSize + 8 * buckets + capacity;
    // The whole block must fit the 32-bit offsets; a request that is too large fails like an
    // allocation.
    if (size > kMaxBlock)
        return nullptr;
    auto *h = static_cast<PSZHASH>(calloc(1, size));
    if (!h)
        return nullptr;
    h->cbCapacity = h->cbFree = static_cast<uint32_t>(capacity);
    h->nBucket = static_cast<uint32_t>(buckets);
    // String offsets therefore start after the buckets and are never 0, which leaves 0 free to
    // mark no string.
    h->offNext = area_start(h);
    return h;
}

uint32_t put_string(SZHASH *h, const char *s)
{
    uint32_t off = h->offNext, n = static_cast<uint32_t>(strlen(s) + 1);
    memcpy(str_at(h, off), s, n);
    h->offNext += n;
    h->cbFree -= n;
    return off;
}

void put_entry(SZHASH *h, uint32_t slot, const char *key, const char *value)
{
    pair(h, slot)[0] = put_string(h, key);
    pair(h, slot)[1] = put_string(h, value);
    h->nEntry++;
}

// A new table with every key of the old one, re-inserted in bucket order.
bool rebuild(PSZHASH *pp, uint64_t buckets, uint64_t capacity)
{
    PSZHASH old = *pp;
    PSZHASH h = alloc_table(buckets, capacity);
    if (!h)
        return false;
    // Removed pairs are dropped and the strings are packed afresh. On allocation failure the old
    // table is left unchanged.
    for (uint32_t i = 0; i < old->nBucket; ++i) {
        if (pair(old, i)[0] == 0)
            continue;
        const char *key = str_at(old, pair(old, i)[0]);
        put_entry(h, static_cast<uint32_t>(slot_for_set(h, key).index), key, str_at(old, pair(old, i)[1]));
    }
    free(old);
    *pp = h;
    return true;
}

// Makes room for n more string bytes, rebuilding when the buckets fill up or the
// string area is short; the slot of key is recomputed after a rebuild.
bool ensure_room(PSZHASH *pp, uint64_t n, const char *key, Slot &slot)
{
    PSZHASH h = *pp;
    const uint32_t b = h->nBucket, c = h->nEntry;
    // Buckets grow when fewer than a quarter hold no live entry; removed pairs are not in nEntry,
    // so they count as free. Example: 100 buckets with 76 entries gives 0.24 and a rebuild with
    // 395 buckets.
    const bool more_buckets = static_cast<float>(b - c) / static_cast<float>(b) < 0.25f;
    if (h->cbFree > n && !more_buckets)
        return true;
    uint64_t capacity = h->cbCapacity;
    // The string area gains n plus, for every bucket still free, the current capacity per entry (n
    // per bucket for an empty table). Example: capacity 1000, 10 entries, 100 buckets, n 30 gives
    // 1000 + 30 + 90 * 100 = 10030.
    if (h->cbFree <= n)
        capacity += n + uint64_t{b - c} * (c == 0 ? n : h->cbCapacity / c);
    if (!rebuild(pp, more_buckets ? 4ull * b - 5 : b, capacity)) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return false;
    }
    // Bucket indices change in a new table, so the old slot would point at the wrong pair.
    slot = slot_for_set(*pp, key);
    return true;
}

}  // namespace

namespace tavo {

bool is_section_line_format(const char *format)
{
    if (!is_key_line_format(format))
        return false;
    // The format needs "%s", then "=", then a second "%s" followed by a newline; "%s=%s\n" passes.
    const char *p = strstr(format, "%s");
    p = p ? strchr(p + 2, '=') : nullptr;
    p = p ? strstr(p + 1, "%s") : nullptr;
    return p && strchr(p + 2, '\n');
}

// The name is written as "[name]\n", so a "]" or a newline in it is refused.
bool is_writable_section_name(const char *name) { return !strpbrk(name, "]\n"); }

bool has_writable_pairs(const SZHASH *h, bool in_section)
{
    for (uint32_t i = 0; i < h->nBucket; ++i) {
        if (pair(h, i)[0] == 0)
            continue;
        const char *key = str_at(h, pair(h, i)[0]);
        // Every pair must fit one key line. No key may look like a comment or start with a double
        // quote, and inside a section no key may start with "[".
        if (!fits_one_key_line(key, str_at(h, pair(h, i)[1])) || is_comment_line(key) || key[0] == '"' ||
            (in_section && key[0] == '['))
            return false;
    }
    return true;
}

}  // namespace tavo

extern "C" {

PSZHASH TLIBSzHashAlloc(int size)
{
    // Any size below SZHASH_MIN_CAPACITY, negative ones included, is raised to it.
    PSZHASH h = alloc_table(SZHASH_BUCKETS, size < SZHASH_MIN_CAPACITY ? SZHASH_MIN_CAPACITY : size);
    if (!h)
        TLIB_ERR(ERR_OUT_OF_MEMORY);
    return h;
}

void TLIBSzHashFree(PSZHASH hash) { free(hash); }

int TLIBSzHashSetValue(PSZHASH *pphash, const char *key, const char *value)
{
    if (!pphash || !*pphash || !key || !value) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        // Strings taken from this table would be freed by a rebuild.
        std::string key_copy, value_copy;
        // A key or value read from this same table, such as a value from SzTLIBSzHashGetValue, is
        // copied first, because a rebuild frees the block it points into.
        if (inside(*pphash, key))
            key = (key_copy = key).c_str();
        if (inside(*pphash, value))
            value = (value_copy = value).c_str();
        const size_t klen = strlen(key), vlen = strlen(value);
        Slot slot = slot_for_set(*pphash, key);
        if (slot.index < 0) {
            TLIB_ERR(ERR_UNKNOWN);  // only a corrupted table has no free bucket
            return -1;
        }
        if (slot.found) {
            char *old = str_at(*pphash, pair(*pphash, slot.index)[1]);
            // A value no longer than the old one overwrites it in place. A longer one is appended,
            // and the old bytes stay unused until a rebuild.
            if (strlen(old) >= vlen) {
                memcpy(old, value, vlen + 1);
                return slot.index;
            }
            if (!ensure_room(pphash, vlen + 1, key, slot))
                return -1;
            pair(*pphash, slot.index)[1] = put_string(*pphash, value);
            return slot.index;
        }
        if (!ensure_room(pphash, klen + vlen + 2, key, slot))
            return -1;
        put_entry(*pphash, static_cast<uint32_t>(slot.index), key, value);
        // The return is the bucket index, valid only until the next rebuild.
        return slot.index;
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

const char *SzTLIBSzHashGetValue(const SZHASH *hash, const char *key)
{
    if (!hash || !key) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int i = lookup(hash, key);
    return i < 0 ? nullptr : str_at(hash, pair(hash, i)[1]);
}

const char *SzTLIBSzHashRemoveKey(PSZHASH hash, const char *key)
{
    if (!hash || !key) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int i = lookup(hash, key);
    if (i < 0)
        return nullptr;
    // Only the key offset is cleared: the pair becomes a removed bucket, and the returned value
    // stays readable in the block until a rebuild or clear.
    pair(hash, i)[0] = 0;
    hash->nEntry--;
    return str_at(hash, pair(hash, i)[1]);
}

int TLIBSzHashEnumKey(const SZHASH *hash, PSZLIST *pplist)
{
    if (!hash || !pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int pushed = 0;
    // Keys come in bucket order, not insertion order; an empty table is not scanned.
    for (uint32_t i = 0; hash->nEntry > 0 && i < hash->nBucket; ++i) {
        if (pair(hash, i)[0] == 0)
            continue;
        if (TLIBSzListPush(pplist, str_at(hash, pair(hash, i)[0])) < 0)
            return -1;
        ++pushed;
    }
    return pushed;
}

void TLIBSzHashClear(PSZHASH hash)
{
    if (!hash) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return;
    }
    // Value offsets are kept, so every bucket that held a value stays a removed bucket, and later
    // probes pass over it.
    for (uint32_t i = 0; i < hash->nBucket; ++i)
        pair(hash, i)[0] = 0;
    hash->nEntry = 0;
    hash->cbFree = hash->cbCapacity;
    hash->offNext = area_start(hash);
}

int TLIBSzHashToFile(FILE *fp, const char *section, const SZHASH *hash, const char *format)
{
    if (!format)
        format = "%s=%s\n";
    // Checked before anything is written, so a refused table leaves the stream as it was.
    if (!fp || !hash || !tavo::is_section_line_format(format) ||
        (section && !tavo::is_writable_section_name(section)) || !tavo::has_writable_pairs(hash, true)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The return is the byte count of the last fprintf, or 0 when nothing was written.
    int last = 0;
    if (section && (last = fprintf(fp, "[%s]\n", section)) < 0) {
        TLIB_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    for (uint32_t i = 0; i < hash->nBucket; ++i) {
        if (pair(hash, i)[0] == 0)
            continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        last = fprintf(fp, format, str_at(hash, pair(hash, i)[0]), str_at(hash, pair(hash, i)[1]));
#pragma GCC diagnostic pop
        if (last < 0) {
            TLIB_ERR(ERR_WRITE_FAILED);
            return -1;
        }
    }
    return last;
}

}  // extern "C"
