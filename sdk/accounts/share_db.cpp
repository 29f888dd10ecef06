// The share mirror: opening, walking, storing, deleting, and listing shares by kind.
#include <sys/file.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/share_packed.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::accounts::Found;
using tavo::accounts::found_of;
using tavo::accounts::Step;
using tavo::accounts::step_of;

namespace tavo::share {

namespace {

constexpr char kSuffix[] = ".0959";

// The mirror holds no passwords: readable by every program that lists shares.
const bdb::MirrorFile kFiles[] = {{kSuffix, TAVOBDB_KIND_PLAIN, 0644, kSmbConfPath}};
const int kCheckOrder[] = {0};

struct Packed {
    void operator()(void *p) const { free(p); }
};

}  // namespace

int store(TAVOBDB *db, const char *old_name, const ShareRecord &share, bdb::Edit *edit)
{
    std::string key, okey;
    if (!upper_key(share.szName, key) || (old_name && !upper_key(old_name, okey)))
        return -1;
    // A share of the new name that is not the one being changed stays.
    if (key != okey) {
        void *buf = nullptr;
        int size = 0;
        const Found there = found_of(TAVOBDbGet(db, key.data(), static_cast<int>(key.size()), &buf, &size));
        free(buf);
        if (there == Found::kYes)
            TLIB_ERR(ERR_SHARE_EXISTS);
        if (there != Found::kAbsent)
            return -1;
    }
    std::unique_ptr<ShareRecord, Packed> rec(share_alloc(&share));
    if (!rec)
        return -1;
    std::unique_ptr<void, Packed> packed(share_db_pack(rec.get()));
    if (!packed)
        return -1;
    const int size = static_cast<int>(packed_size(static_cast<unsigned char *>(packed.get())));
    if (edit && edit->begin() != 0)
        return -1;
    // The new record first: a failure leaves the old share as it was.
    if (TAVOBDbSet(db, key.data(), static_cast<int>(key.size()), packed.get(), size) != 0)
        return -1;
    if (old_name && okey != key &&
        found_of(TAVOBDbDelete(db, okey.data(), static_cast<int>(okey.size()))) == Found::kFailed)
        return -1;
    return 0;
}

const bdb::SetLayout kShareSet = {"/tmp/.db.tavoshare", kFiles, kCheckOrder, "share_db_open(&pShareDbOld)", build};

}  // namespace tavo::share

using namespace tavo::share;

extern "C" {

TAVOSHAREDB *TAVOShareDBOpen(void)
{
    auto *db = new (std::nothrow) TAVOSHAREDB;
    if (!db) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (tavo::bdb::open_for_use(kShareSet, db->set) != 0) {
        delete db;
        TLIB_ERR(ERR_OPEN_FAILED);
        return nullptr;
    }
    return db;
}

int share_db_open(TAVOSHAREDB **ppdb, const char *path)
{
    const size_t suffix = sizeof kSuffix - 1;
    if (!ppdb || !path || strlen(path) <= suffix || strcmp(path + strlen(path) - suffix, kSuffix) != 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        return tavo::accounts::open_set_at(kShareSet, tavo::sys_path(std::string(path, strlen(path) - suffix)), ppdb);
    });
}

int share_db_close(TAVOSHAREDB *pdb) { return tavo::accounts::close_set(pdb); }

int TAVOShareDBCursorGet(TAVOSHAREDB *pdb, PShareRecord *ppShare)
{
    if (!pdb || !ppShare) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    int rc = TAVOBDbCursorGet(mirror(pdb), 1, &k, &ks, &d, &ds);
    if (rc == 0 && TAVOShareDBUnPack(d, ds, ppShare) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBUnPack() failed!! tavoerr=0x%04X", TLIBErrGet());
        rc = -1;
    }
    free(k);
    free(d);
    return rc;
}

int share_db_check_exists(TAVOSHAREDB *pdb, const char *key, int key_len)
{
    if (!pdb || !key || key_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    void *buf = nullptr;
    int size = 0;
    const Found there = found_of(TAVOBDbGet(mirror(pdb), key, key_len, &buf, &size));
    free(buf);
    if (there == Found::kAbsent)
        TLIB_ERR(ERR_SHARE_NOT_FOUND);
    return there == Found::kYes ? 1 : 0;
}

int TAVOShareDBSet(TAVOSHAREDB *pdb, const char *old_name, const ShareRecord *share)
{
    if (!pdb || !share || !share->szName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        tavo::bdb::Edit edit(pdb->set);
        if (store(mirror(pdb), old_name, *share, &edit) != 0)
            return -1;
        return edit.done();
    });
}

int share_db_delete(TAVOSHAREDB *pdb, const char *name)
{
    if (!pdb || !name) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        std::string key;
        if (!upper_key(name, key))
            return -1;
        if (!share_db_check_exists(pdb, key.data(), static_cast<int>(key.size()))) {
            if (TLIBErrGet() == ERR_SHARE_NOT_FOUND)
                TLIB_ERR(ERR_NOT_FOUND);
            return -1;
        }
        tavo::bdb::Edit edit(pdb->set);
        if (edit.begin() != 0 || TAVOBDbDelete(mirror(pdb), key.data(), static_cast<int>(key.size())) != 0)
            return -1;
        return edit.done();
    });
}

int share_enum(PSZLIST *pplist, int mask)
{
    if (!pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool any = mask >= 1 && mask <= 7;
    if (!any)
        TLIB_ERR(ERR_BAD_PARAMETERS);
    return tlib_guarded([&] {
        Session session(TLIB_LOCK_SMB | LOCK_SH | LOCK_NB);
        if (!session.ok())
            return -1;
        PShareRecord rec = nullptr;
        int count = 0, rc;
        while ((rc = TAVOShareDBCursorGet(session.db(), &rec)) == 0) {
            if (!any || !(kind_of(rec->szName) & mask))
                continue;
            if (TLIBSzListPush(pplist, rec->szName) < 0) {
                TLIB_LOG(LOG_ERR, "TLIBSzListPush error. errno=%d/%m", errno);
                break;
            }
            ++count;
        }
        free(rec);
        const bool ended = step_of(rc) == Step::kEnd;
        if (!any)
            TLIB_ERR(ERR_BAD_PARAMETERS);
        if (session.finish() != 0 || !ended)
            return -1;
        return count;
    });
}

}  // extern "C"
