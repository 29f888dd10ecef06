// The reserved keys through which processes agree whether a mirror is current: sync
// time, deprecated flag, domain expiry. Values are 4-byte big-endian integers.
#include <cstdlib>
#include <cstring>

#include "sdk/accounts/bdb.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/core/byte_order.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::accounts::Found;
using tavo::accounts::found_of;

namespace {

// Stored lengths are part of the format: two without terminator, one with.
constexpr char kSyncTime[] = "#TAVO@SYNC@TIME";
constexpr int kSyncTimeLen = 15;
constexpr char kSyncNsec[] = "#TAVO@SYNC@NSEC";
constexpr int kSyncNsecLen = 15;
// The only length of the four that counts the terminating NUL (16 characters plus one), so
// changing it would stop existing files' flags from being found.
constexpr char kDeprecated[] = "#TAVO@DEPRECATED";
constexpr int kDeprecatedLen = 17;
constexpr char kExpireTime[] = "#TAVO@EXPIRE@TIME";
constexpr int kExpireTimeLen = 17;

// A fresh 4-byte copy of a stored integer for the callers that want the raw value.
int get_raw(TAVOBDB *db, const char *key, int key_len, void **pbuf)
{
    if (!db || !pbuf) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Goes through get_int, so a record that is not 4 bytes fails with ERR_BAD_FORMAT. Writing it
    // back big-endian hands the caller the stored bytes unchanged. The caller owns the malloc'd
    // buffer.
    int32_t v;
    if (tavo::bdb::get_int(db, key, key_len, v) != 0)
        return -1;
    auto *out = static_cast<unsigned char *>(malloc(4));
    if (!out) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    tavo::put_be32(out, static_cast<uint32_t>(v));
    *pbuf = out;
    return 0;
}

}  // namespace

namespace tavo::bdb {

int get_int(TAVOBDB *db, const void *key, int key_len, int32_t &value)
{
    void *buf = nullptr;
    int size = 0;
    // The buffer from TAVOBDbGet is freed on every path, wrong size included. value is written
    // only when 0 is returned.
    const int r = TAVOBDbGet(db, key, key_len, &buf, &size);
    if (r == 0 && size != 4) {
        TLIB_ERR(ERR_BAD_FORMAT);
        TLIB_LOG(LOG_ERR, "record of %d bytes where 4 are stored", size);
    } else if (r == 0) {
        value = static_cast<int32_t>(get_be32(static_cast<unsigned char *>(buf)));
    }
    free(buf);
    return r == 0 && size == 4 ? 0 : -1;
}

int set_int(TAVOBDB *db, const void *key, int key_len, int32_t value)
{
    unsigned char be[4];
    // Big-endian, so the stored bytes read the same on any host.
    put_be32(be, static_cast<uint32_t>(value));
    return TAVOBDbSet(db, key, key_len, be, sizeof be);
}

int stamp_set(TAVOBDB *db, const timespec &mtime)
{
    // If the seconds cannot be stored, the nanoseconds are left as they were.
    if (TAVOBDbConfSyncTimeSet(db, mtime.tv_sec) != 0)
        return -1;
    return set_int(db, kSyncNsec, kSyncNsecLen, static_cast<int32_t>(mtime.tv_nsec));
}

int stamp_forget(TAVOBDB *db)
{
    // A stamp that is already absent counts as forgotten; only a failed delete stops here. The
    // sync puts the deletion on disk before begin_change lets records change.
    if (found_of(TAVOBDbDelete(db, kSyncNsec, kSyncNsecLen)) == Found::kFailed)
        return -1;
    return sync(db);
}

int stamp_differs(TAVOBDB *db, const timespec &mtime)
{
    // Seconds alone miss an edit made in the second of the build.
    int32_t secs, nsec;
    switch (found_of(get_int(db, kSyncTime, kSyncTimeLen, secs))) {
    case Found::kAbsent: return 1;
    case Found::kFailed: return -1;
    case Found::kYes: break;
    }
    // The setter truncates seconds to 32 bits, so the comparison truncates too.
    if (secs != static_cast<int32_t>(mtime.tv_sec))
        return 1;
    switch (found_of(get_int(db, kSyncNsec, kSyncNsecLen, nsec))) {
    case Found::kAbsent: return 1;
    case Found::kFailed: return -1;
    case Found::kYes: break;
    }
    // A missing optional text file stamps {0, -1}. Stored as seconds 0 and nanoseconds -1, it
    // matches again while the file stays missing.
    return nsec != mtime.tv_nsec ? 1 : 0;
}

}  // namespace tavo::bdb

extern "C" {

int TAVOBDbConfSyncTimeSet(TAVOBDB *db, time_t mtime)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tavo::bdb::set_int(db, kSyncTime, kSyncTimeLen, static_cast<int32_t>(mtime));
}

int TAVOBDbConfSyncTimeGet(TAVOBDB *db, void **pbuf) { return get_raw(db, kSyncTime, kSyncTimeLen, pbuf); }

int TAVOBDbIsNeedToRebuild(TAVOBDB *db, time_t mtime)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t stored;
    // Unlike stamp_differs, a missing sync time gives -1 rather than 1, and nanoseconds are not
    // compared.
    if (tavo::bdb::get_int(db, kSyncTime, kSyncTimeLen, stored) != 0)
        return -1;
    return stored != static_cast<int32_t>(mtime) ? 1 : 0;
}

int TAVOBDbDeprecatedSet(TAVOBDB *db, int flag)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tavo::bdb::set_int(db, kDeprecated, kDeprecatedLen, flag);
}

int TAVOBDbDeprecatedGet(TAVOBDB *db)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t flag;
    // A missing or wrong-sized flag gives -1, which judge treats as a build that never finished.
    return tavo::bdb::get_int(db, kDeprecated, kDeprecatedLen, flag) == 0 ? flag : -1;
}

int TAVOBDbDomainExpireTimeSet(TAVOBDB *db)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Stores the current time, not a caller's value; the age is measured from it.
    return tavo::bdb::set_int(db, kExpireTime, kExpireTimeLen, static_cast<int32_t>(time(nullptr)));
}

int TAVOBDbDomainExpireTimeGet(TAVOBDB *db, void **pbuf) { return get_raw(db, kExpireTime, kExpireTimeLen, pbuf); }

int TAVOBDbDomainIsNeedToRebuild(TAVOBDB *db)
{
    // A null handle reports no rebuild and sets no error.
    if (!db)
        return 0;
    int32_t stored;
    // An absent stamp asks for a rebuild; a failed read does not.
    if (const Found f = found_of(tavo::bdb::get_int(db, kExpireTime, kExpireTimeLen, stored)); f != Found::kYes)
        return f == Found::kAbsent ? 1 : 0;
    // Unsigned 32-bit subtraction: a stored time ahead of the clock wraps. For example, now 100
    // and stored 160 give 4294967236, which is beyond any smaller limit and so triggers a rebuild.
    const uint32_t age = static_cast<uint32_t>(static_cast<int32_t>(time(nullptr))) - static_cast<uint32_t>(stored);
    return age > TAVOBDB_DOMAIN_EXPIRE_SECONDS ? 1 : 0;
}

}  // extern "C"
