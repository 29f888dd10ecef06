// The thin layer over the B-tree files (Berkeley DB's 1.85 interface): open, close,
// get, set, delete and cursor steps with the library's error codes.
#include "sdk/accounts/bdb.hpp"

#include <db_185.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/accounts/db_result.hpp"
#include "sdk/core/str_util.h"
#include "sdk/core/tlib_internal.hpp"

struct TAVOBDB {
    DB *db = nullptr;
    int cursorType = TAVOBDB_CURSOR_NEXT;
    // A handle made by open_lazy opens its file at the first call that needs it; until
    // then records (when given) answer gets.
    std::string path;
    int kind = TAVOBDB_KIND_PLAIN;
    mode_t mode = 0;
    std::shared_ptr<const tavo::bdb::Records> records;
    bool read = false;  // a get was asked
};

namespace {

// Berkeley DB prints some failures (a duplicate-keys open of a file made without them,
// a file that is no database or was cut short) on standard error when it opens or
// closes a file: the caller's output is not the place for them, and the failure itself
// is reported through the error state.
template <class Call>
auto quietly(Call call)
{
    const int saved = dup(STDERR_FILENO);
    const int null_fd = saved >= 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (null_fd >= 0)
        dup2(null_fd, STDERR_FILENO);
    const auto result = call();
    const int e = errno;
    if (null_fd >= 0) {
        dup2(saved, STDERR_FILENO);
        close(null_fd);
    }
    if (saved >= 0)
        close(saved);
    errno = e;
    return result;
}

// Mirrors live in a directory anyone can write to: only a regular file that root or
// this user owns is ours (a planted file or link could feed hashes into /etc/shadow).
bool owned_regular_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes by this process, to any mirror: a kept copy of records older than the last
// write is not used again.
unsigned long g_writes = 0;

DB *open_db(const char *path, int flags, int kind, mode_t mode);

// A lazy handle opens its file now: 0, or -1 with the error state set.
int materialize(TAVOBDB *h)
{
    if (h->db)
        return 0;
    h->db = open_db(h->path.c_str(), O_RDWR, h->kind, h->mode);
    return h->db ? 0 : -1;
}

// A handle ready for a call on its file (a lazy one is opened first).
bool valid(TAVOBDB *h) { return h && (h->db || (!h->path.empty() && materialize(h) == 0)); }
bool valid_for_write(TAVOBDB *h)
{
    if (!valid(h))
        return false;
    ++g_writes;
    return true;
}

int copy_out(const DBT &from, void **pbuf, int *psize)
{
    const int need = from.size > 0 ? static_cast<int>(from.size) : 1;
    if (TAVOCheckAndRealloc(pbuf, psize, need) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOCheckAndRealloc failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    if (from.size > 0)
        memcpy(*pbuf, from.data, from.size);
    *psize = static_cast<int>(from.size);
    return 0;
}

// errno of a failed call -> its code; otherwise is the call's own code (0 for a close,
// which names only the four it knows). Reads know no full disk.
int map_errno(int e, int otherwise)
{
    switch (e) {
    case EIO: return ERR_IO;
    case EINTR: return ERR_INTERRUPTED;
    case ENOSPC: return otherwise == ERR_DB_READ_FAILED ? otherwise : ERR_DISK_FULL;
    case EROFS: return otherwise == 0 ? ERR_READ_ONLY_FS : otherwise;
    default: return otherwise;
    }
}

// Every record of the key: kYes, kAbsent (ERR_NOT_FOUND) or kFailed.
tavo::accounts::Found delete_key(TAVOBDB *h, const void *key, int key_len)
{
    DBT k{const_cast<void *>(key), static_cast<size_t>(key_len)};
    const int r = h->db->del(h->db, &k, 0);
    if (r == 1) {
        TLIB_ERR(ERR_NOT_FOUND);
        return tavo::accounts::Found::kAbsent;
    }
    if (r != 0) {
        const int e = errno;
        TLIB_LOG(LOG_ERR, "errno=%d/%m, db->del failed.", e);
        TLIB_ERR(map_errno(e, ERR_DB_DELETE_FAILED));
        return tavo::accounts::Found::kFailed;
    }
    return tavo::accounts::Found::kYes;
}

DB *open_db(const char *path, int flags, int kind, mode_t mode)
{
    if (!path || !*path) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    struct stat before;
    const bool existed = lstat(path, &before) == 0;
    if (existed && !owned_regular_file(before)) {
        TLIB_LOG(LOG_ERR, "%s is not a regular file of root, refused.", path);
        TLIB_ERR(ERR_ACCESS_DENIED);
        return nullptr;
    }
    BTREEINFO info{};
    info.flags = R_DUP;
    DB *db = quietly([&] {
        return dbopen(path, flags, static_cast<int>(mode), DB_BTREE, kind == TAVOBDB_KIND_DUP ? &info : nullptr);
    });
    if (!db) {
        const int e = errno;
        switch (e) {
        case EINVAL: TLIB_ERR(ERR_DB_INVALID); break;
        case EACCES: TLIB_ERR(ERR_ACCESS_DENIED); break;
        case ENOSPC: TLIB_ERR(ERR_DISK_FULL); break;
        case ENOENT: TLIB_ERR(ERR_FILE_NOT_FOUND); break;
        default:
            TLIB_ERR(ERR_OPEN_FAILED);
            errno = e;
            TLIB_LOG(LOG_NOTICE, "errno=%d/%m, dbopen failed.", e);
        }
        return nullptr;
    }
    // The library cannot open without following links: the file it opened must be the
    // one the path names now.
    struct stat opened, now;
    if (fstat(db->fd(db), &opened) != 0 || lstat(path, &now) != 0 || !same_file(opened, now) ||
        !owned_regular_file(opened)) {
        TLIB_LOG(LOG_ERR, "%s changed while it was opened, refused.", path);
        db->close(db);
        TLIB_ERR(ERR_ACCESS_DENIED);
        return nullptr;
    }
    if ((opened.st_mode & 07777) != mode && fchmod(db->fd(db), mode) != 0)
        TLIB_LOG(LOG_ERR, "errno=%d/%m, chmod failed.", errno);
    return db;
}

constexpr u_int kSeqFlags[] = {0, R_CURSOR, R_FIRST, R_LAST, R_NEXT, R_PREV};

}  // namespace

namespace tavo::bdb {

TAVOBDB *open(const char *path, int flags, int kind, mode_t mode)
{
    auto *h = new (std::nothrow) TAVOBDB;
    if (!h) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (!(h->db = open_db(path, flags, kind, mode))) {
        delete h;
        return nullptr;
    }
    return h;
}

TAVOBDB *open_lazy(const char *path, int kind, mode_t mode, std::shared_ptr<const Records> records)
{
    return tlib_guarded([&]() -> TAVOBDB * {
        auto *h = new TAVOBDB;
        h->path = path;
        h->kind = kind;
        h->mode = mode;
        h->records = std::move(records);
        return h;
    }, nullptr);
}

bool is_open(const TAVOBDB *db) { return db && db->db; }
bool was_read(const TAVOBDB *db) { return db && db->read; }
bool has_records(const TAVOBDB *db) { return db && db->records; }
unsigned long writes() { return g_writes; }

std::shared_ptr<const Records> load_records(TAVOBDB *db)
{
    if (!valid(db))
        return nullptr;
    return tlib_guarded([&]() -> std::shared_ptr<const Records> {
        auto out = std::make_shared<Records>();
        // Two passes: the first sizes the block, so that it is made once at its size
        // (growing it would hold up to three times the records at the peak).
        size_t count = 0, bytes = 0;
        DBT k{}, d{};
        int r;
        for (r = db->db->seq(db->db, &k, &d, R_FIRST); r == 0; r = db->db->seq(db->db, &k, &d, R_NEXT)) {
            ++count;
            bytes += k.size + d.size;
        }
        if (r == 0 || r == 1) {
            out->reserve(count, bytes);
            for (r = db->db->seq(db->db, &k, &d, R_FIRST); r == 0; r = db->db->seq(db->db, &k, &d, R_NEXT))
                // A get answers the first record of a key that repeats.
                out->add(std::string_view(static_cast<const char *>(k.data), k.size),
                         std::string_view(static_cast<const char *>(d.data), d.size));
        }
        if (r < 0) {
            TLIB_ERR(map_errno(errno, ERR_DB_READ_FAILED));
            return nullptr;
        }
        out->seal();
        return out;
    }, nullptr);
}

int delete_record(TAVOBDB *db, const void *key, int key_len, const void *data, int data_len)
{
    if (!valid_for_write(db) || !key || key_len <= 0 || !data || data_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    DBT k{const_cast<void *>(key), static_cast<size_t>(key_len)}, d{};
    for (int r = db->db->seq(db->db, &k, &d, R_CURSOR); r == 0; r = db->db->seq(db->db, &k, &d, R_NEXT)) {
        if (k.size != static_cast<size_t>(key_len) || memcmp(k.data, key, k.size) != 0)
            break;
        if (d.size != static_cast<size_t>(data_len) || memcmp(d.data, data, d.size) != 0)
            continue;
        if (db->db->del(db->db, &k, R_CURSOR) != 0) {
            const int e = errno;
            TLIB_LOG(LOG_ERR, "errno=%d/%m, db->del failed.", e);
            TLIB_ERR(map_errno(e, ERR_DB_DELETE_FAILED));
            return -1;
        }
        return 0;
    }
    TLIB_ERR(ERR_NOT_FOUND);
    return -1;
}

int sync(TAVOBDB *db)
{
    if (!valid_for_write(db)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (db->db->sync(db->db, 0) != 0) {
        const int e = errno;
        TLIB_LOG(LOG_ERR, "errno=%d/%m, db->sync failed.", e);
        TLIB_ERR(map_errno(e, ERR_DB_WRITE_FAILED));
        return -1;
    }
    return 0;
}

int descriptor(TAVOBDB *db) { return valid(db) ? db->db->fd(db->db) : -1; }

}  // namespace tavo::bdb

extern "C" {

TAVOBDB *TAVOBDbOpen(const char *path, int flags, int kind)
{
    return tlib_guarded([&] { return tavo::bdb::open(path, flags, kind, 0644); }, nullptr);
}

int TAVOBDbClose(TAVOBDB *db)
{
    if (!db) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int rc = 0;
    if (db->db && quietly([db] { return db->db->close(db->db); }) != 0) {
        const int e = errno;
        TLIB_LOG(LOG_ERR, "errno=%d/%m, db->close failed.", e);
        if (const int code = map_errno(e, 0))
            TLIB_ERR(code);
        rc = -1;  // what was written may not have reached the file
    }
    delete db;
    return rc;
}

int TAVOBDbGet(TAVOBDB *db, const void *key, int key_len, void **pbuf, int *psize)
{
    if (!db || !key || key_len <= 0 || !pbuf || !psize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    db->read = true;
    if (db->records && !db->db) {
        const auto found = db->records->find(std::string_view(static_cast<const char *>(key), key_len));
        if (!found) {
            TLIB_ERR(ERR_NOT_FOUND);
            return -1;
        }
        DBT d{const_cast<char *>(found->data()), found->size()};
        return copy_out(d, pbuf, psize);
    }
    if (!valid(db)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    DBT k{const_cast<void *>(key), static_cast<size_t>(key_len)}, d{};
    const int r = db->db->get(db->db, &k, &d, 0);
    if (r == 1) {
        TLIB_ERR(ERR_NOT_FOUND);
        return -1;
    }
    if (r != 0) {
        const int e = errno;
        TLIB_LOG(LOG_ERR, "errno=%d/%m, db->get failed.", e);
        TLIB_ERR(map_errno(e, ERR_DB_READ_FAILED));
        return -1;
    }
    return copy_out(d, pbuf, psize);
}

int TAVOBDbSet(TAVOBDB *db, const void *key, int key_len, const void *data, int data_len)
{
    if (!valid_for_write(db) || !key || key_len <= 0 || !data || data_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Bookkeeping keys stay unique even where duplicates are allowed.
    if (static_cast<const char *>(key)[0] == TAVOBDB_RESERVED_MARK &&
        delete_key(db, key, key_len) == tavo::accounts::Found::kFailed)
        return -1;
    DBT k{const_cast<void *>(key), static_cast<size_t>(key_len)};
    DBT d{const_cast<void *>(data), static_cast<size_t>(data_len)};
    if (db->db->put(db->db, &k, &d, 0) != 0) {
        const int e = errno;
        TLIB_LOG(LOG_ERR, "errno=%d/%m, db->put failed.", e);
        TLIB_ERR(map_errno(e, ERR_DB_WRITE_FAILED));
        return -1;
    }
    return 0;
}

int TAVOBDbDelete(TAVOBDB *db, const void *key, int key_len)
{
    if (!valid_for_write(db) || !key || key_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return delete_key(db, key, key_len) == tavo::accounts::Found::kYes ? 0 : -1;
}

int TAVOBDbCursorSetType(TAVOBDB *db, int type)
{
    if (!valid(db) || type < TAVOBDB_CURSOR_SET || type > TAVOBDB_CURSOR_PREV) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    db->cursorType = type;
    return 0;
}

int TAVOBDbCursorGet(TAVOBDB *db, int skip_reserved, void **pkey, int *pkey_size, void **pdata,
                     int *pdata_size)
{
    if (!valid(db) || !pkey || !pkey_size || !pdata || !pdata_size ||
        (db->cursorType == TAVOBDB_CURSOR_SET && (!*pkey || *pkey_size <= 0))) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    while (true) {
        DBT k{}, d{};
        if (db->cursorType == TAVOBDB_CURSOR_SET)
            k = DBT{*pkey, static_cast<size_t>(*pkey_size)};
        const int r = db->db->seq(db->db, &k, &d, kSeqFlags[db->cursorType]);
        if (r < 0) {
            const int e = errno;
            TLIB_LOG(LOG_ERR, "errno=%d/%m, db->seq failed.", e);
            TLIB_ERR(map_errno(e, ERR_DB_READ_FAILED));
            return -1;
        }
        if (r == 1) {
            TLIB_ERR(ERR_DB_END);
            return -1;
        }
        if (copy_out(k, pkey, pkey_size) != 0 || copy_out(d, pdata, pdata_size) != 0)
            return -1;
        if (!skip_reserved || k.size == 0 || static_cast<const char *>(*pkey)[0] != TAVOBDB_RESERVED_MARK)
            return 0;
        // Skip the bookkeeping record and keep moving the same way.
        if (db->cursorType == TAVOBDB_CURSOR_FIRST || db->cursorType == TAVOBDB_CURSOR_SET)
            db->cursorType = TAVOBDB_CURSOR_NEXT;
        else if (db->cursorType == TAVOBDB_CURSOR_LAST)
            db->cursorType = TAVOBDB_CURSOR_PREV;
    }
}

}  // extern "C"
