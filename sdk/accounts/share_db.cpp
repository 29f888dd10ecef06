// The share mirror: opening, walking, storing, deleting, and listing shares by kind.
#include <sys/file.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/mirror_util.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/share_packed.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

using tavo::accounts::Cursor;
using tavo::accounts::Found;
using tavo::accounts::found_of;
using tavo::accounts::Step;

namespace tavo::share {

namespace {

// Every path given to share_db_open must end in this suffix; it is stripped and the set is opened
// at what remains.
constexpr char kSuffix[] = ".0959";

// The mirror holds no passwords: readable by every program that lists shares.
const bdb::MirrorFile kFiles[] = {{kSuffix, TAVOBDB_KIND_PLAIN, 0644, kSmbConfPath}};
// The check order names file 0, the only mirror file in kFiles.
const int kCheckOrder[] = {0};

// Deleter that releases malloc'd blocks with free, used for both the checked record copy and its
// packed form.
struct Packed {
    void operator()(void *p) const { free(p); }
};

// Whether the mirror holds a record of the key.
Found stored(TAVOBDB *db, const void *key, int key_len)
{
    // The value is fetched only to learn whether the key exists and is then freed; free on a null
    // pointer does nothing when no value came back.
    void *buf = nullptr;
    int size = 0;
    const Found there = found_of(TAVOBDbGet(db, key, key_len, &buf, &size));
    free(buf);
    return there;
}

}  // namespace

// Upper-cases both names into keys and refuses a new key that another share holds. It builds and
// packs a checked record, and only then begins the edit, so any validation or allocation failure
// returns before anything is written. Renaming "docs" to "Docs" gives the same key "DOCS" both
// times: there is no existence check, the Set overwrites the record and nothing is deleted.
int store(TAVOBDB *db, const char *old_name, const ShareRecord &share, bdb::Edit *edit)
{
    std::string key, okey;
    if (!upper_key(share.szName, key) || (old_name && !upper_key(old_name, okey)))
        return -1;
    // A share of the new name that is not the one being changed stays.
    if (key != okey) {
        const Found there = stored(db, key.data(), static_cast<int>(key.size()));
        if (there == Found::kYes)
            TLIB_ERR(ERR_SHARE_EXISTS);
        // kFailed ends the call just as kYes does; only a clean absence goes on.
        if (there != Found::kAbsent)
            return -1;
    }
    // share_alloc validates the fields and copies them into one block; the packed form is built
    // from that copy.
    std::unique_ptr<ShareRecord, Packed> rec(share_alloc(&share));
    if (!rec)
        return -1;
    std::unique_ptr<void, Packed> packed(share_db_pack(rec.get()));
    if (!packed)
        return -1;
    // The packed length is read back from the header that share_db_pack wrote.
    const int size = static_cast<int>(packed_size(static_cast<unsigned char *>(packed.get())));
    if (edit && edit->begin() != 0)
        return -1;
    // The new record first: a failure leaves the old share as it was.
    if (TAVOBDbSet(db, key.data(), static_cast<int>(key.size()), packed.get(), size) != 0)
        return -1;
    // The old key is removed only when it differs from the new one; a delete reporting absence is
    // accepted, and only kFailed fails.
    if (old_name && okey != key &&
        found_of(TAVOBDbDelete(db, okey.data(), static_cast<int>(okey.size()))) == Found::kFailed)
        return -1;
    return 0;
}

// A cursor end or failure passes through unchanged; only a record is unpacked, and an unpack
// failure turns the step into kFailed.
Step next_share(Cursor &walk, PShareRecord *pp)
{
    const Step step = walk.next();
    if (step == Step::kRecord && TAVOShareDBUnPack(walk.data().data(), static_cast<int>(walk.data().size()), pp) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOShareDBUnPack() failed!! tavoerr=0x%04X", TLIBErrGet());
        return Step::kFailed;
    }
    return step;
}

// The layout ties together the scratch path, the single mirror file, its check order, a log label
// and build, which fills a new mirror from smb.conf.
const bdb::SetLayout kShareSet = {"/tmp/.db.tavoshare", kFiles, kCheckOrder, "share_db_open(&pShareDbOld)", build};

}  // namespace tavo::share

using namespace tavo::share;

extern "C" {

TAVOSHAREDB *TAVOShareDBOpen(void)
{
    // release hands ownership of the opened set to the caller.
    return tavo::accounts::open_live<TAVOSHAREDB>(kShareSet, tavo::accounts::OpenReport::kOpenFailed).release();
}

int share_db_open(TAVOSHAREDB **ppdb, const char *path)
{
    // Example: "/data/s.0959" is accepted and opens the set at sys_path("/data/s"); a path that is
    // the suffix alone fails the length test.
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
    // Each call makes a new cursor from kHere and takes one record; end and failure both return
    // -1.
    Cursor walk(mirror(pdb), true, Cursor::From::kHere);
    return next_share(walk, ppShare) == Step::kRecord ? 0 : -1;
}

// The key is used as given, not upper-cased, so it must be the stored key bytes with the
// terminating zero included. Returns 1 only when found; absence, a failed lookup and bad arguments
// all give 0, and ERR_SHARE_NOT_FOUND is set only for absence.
int share_db_check_exists(TAVOSHAREDB *pdb, const char *key, int key_len)
{
    if (!pdb || !key || key_len <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    const Found there = stored(mirror(pdb), key, key_len);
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
        // The edit spans the whole change: store begins it right before its first write, and done
        // runs only when store succeeded.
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
        // Presence is checked before the edit begins, so a missing share reports ERR_NOT_FOUND
        // without any write.
        const Found there = stored(mirror(pdb), key.data(), static_cast<int>(key.size()));
        if (there != Found::kYes) {
            if (there == Found::kAbsent)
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
    // A mask outside 1 to 7 still walks the mirror under the lock but pushes no name. The error is
    // set again after the walk so it is the one left behind, and the call returns 0.
    const bool any = mask >= 1 && mask <= 7;
    if (!any)
        TLIB_ERR(ERR_BAD_PARAMETERS);
    return tlib_guarded([&] {
        // The request is shared and non-blocking (flock flags), OR-ed with the library's SMB lock.
        Session session(TLIB_LOCK_SMB | LOCK_SH | LOCK_NB);
        if (!session.ok())
            return -1;
        Cursor walk(mirror(session.db()), true, Cursor::From::kHere);
        // One record buffer is reused by every unpack and freed once after the loop.
        PShareRecord rec = nullptr;
        int count = 0;
        Step step;
        while ((step = next_share(walk, &rec)) == Step::kRecord) {
            if (!any || !(kind_of(rec->szName) & mask))
                continue;
            if (TLIBSzListPush(pplist, rec->szName) < 0) {
                TLIB_LOG(LOG_ERR, "TLIBSzListPush error. errno=%d/%m", errno);
                // A failed push leaves the step at kRecord, so the call returns -1 while the names
                // already pushed stay in the list.
                break;
            }
            ++count;
        }
        free(rec);
        const bool ended = step == Step::kEnd;
        if (!any)
            TLIB_ERR(ERR_BAD_PARAMETERS);
        if (session.finish() != 0 || !ended)
            return -1;
        return count;
    });
}

}  // extern "C"
