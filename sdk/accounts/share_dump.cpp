// Regenerating smb.conf from the share mirror: the reserved sections with their lines
// as read, then every share in one fixed layout. The file is replaced only by a
// complete, synced copy with its owner and mode, in the file transaction of the change
// (with the account files when a rename or deletion reached the access lists).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/dump_file.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::share {

namespace {

using tavo::accounts::Cursor;
using tavo::accounts::Found;
using tavo::accounts::found_of;
using tavo::accounts::Step;
using tavo::accounts::write_text;

// Deleter that frees a one-block share record allocated by TAVOShareDBUnPack.
struct RecordFree {
    void operator()(PShareRecord r) const { free(r); }
};

// True when the key is the list-database key of a reserved section name; any other marked key is
// treated as bookkeeping.
bool reserved_key(const char *key)
{
    for (const char *name : kReservedSections)
        if (key == tavo::list_db_key(name))
            return true;
    return false;
}

// "nobody," + the list + "," + "nobody": samba never sees an empty list.
std::string bracketed(const char *list)
{
    // Example: "" gives "nobody,nobody" and "a,b" gives "nobody,a,b,nobody".
    return std::string("nobody,") + list + (*list ? "," : "") + "nobody";
}

// A reserved section is stored as a list: item 0 is the section name and each later item one of
// its lines. For example, {"global", "x = 1"} becomes "[global]\n\tx = 1\n". A list that fails to
// unpack or has no items fails the dump.
bool write_reserved(FILE *out, const char *key, const void *data, int size)
{
    std::unique_ptr<SZLIST, tavo::SzListFree> list(TAVOListDBUnpack(data, size));
    if (!list || list->nItem < 1) {
        TLIB_LOG(LOG_ERR, "errno=%d TAVOListDBUnpack() failed!!", TLIBErrGet());
        TLIB_LOG(LOG_ERR, "ReservedSectionDump() failed! key=%s, tavoerr=0x%04X", key, TLIBErrGet());
        return false;
    }
    std::string text = std::string("[") + TLIBSzListGet(list.get(), 0) + "]\n";
    for (uint32_t i = 1; i < list->nItem; ++i)
        text += std::string("\t") + TLIBSzListGet(list.get(), static_cast<int>(i)) + "\n";
    return write_text(out, text);
}

// Unpacks one share and writes its section with the keys in a fixed order. The valid users line is
// the read list joined to the write list, with duplicates removed.
bool write_share(FILE *out, const char *key, const void *data, int size)
{
    PShareRecord raw = nullptr;
    if (TAVOShareDBUnPack(data, size, &raw) != 0) {
        free(raw);
        TLIB_LOG(LOG_ERR, "TAVOShareDBUnPack() failed!! tavoerr=0x%04X", TLIBErrGet());
        TLIB_LOG(LOG_ERR, "GeneralSectionDump() failed!! key=%s, tavoerr=0x%04X", key, TLIBErrGet());
        return false;
    }
    std::unique_ptr<ShareRecord, RecordFree> s(raw);
    std::string valid = s->szReadList;
    if (*s->szWriteList)
        valid += (valid.empty() ? "" : ",") + std::string(s->szWriteList);
    if (RemoveSameUsers(valid.data()) < 0) {
        TLIB_LOG(LOG_ERR, "RemoveSameUsers() failed! tavoerr=0x%04X, szUserList=[%s]", TLIBErrGet(), valid.c_str());
        return false;
    }
    // RemoveSameUsers shortens the text in place, so the string is cut back to its new terminator.
    valid.resize(strlen(valid.c_str()));
    // Four bytes hold "yes" or "no" with the terminator, which is the least ShareFTypeSetToConf
    // accepts.
    char guest[4], writeable[4];
    if (ShareFTypeSetToConf(s->fType, guest, sizeof guest, writeable, sizeof writeable) != 0) {
        TLIB_LOG(LOG_ERR, "ShareFTypeSetToConf() failed! tavoerror=0x%04X, session[%s], fType=%d", TLIBErrGet(),
                 s->szName, s->fType);
        TLIB_LOG(LOG_ERR, "GeneralSectionDump() failed!! key=%s, tavoerr=0x%04X", key, TLIBErrGet());
        return false;
    }
    const auto yn = [](bool b) { return b ? "yes" : "no"; };
    // Each FTP line says yes when the flag that disables that action is set.
    const std::string text = std::string("[") + s->szName + "]\n" +
                             "\tinvalid users=" + bracketed(s->szInvalidUsers) + "\n" +
                             "\tvalid users=" + bracketed(valid.c_str()) + "\n" +
                             "\tcomment=\"" + s->szComment + "\"\n" +
                             "\tpath=" + s->szPath + "\n" +
                             "\tguest ok=" + guest + "\n" +
                             "\tbrowseable=" + yn(s->fBrowseable) + "\n" +
                             "\tftp disable list=" + yn(s->fFtp & TAVO_SHARE_FTP_NO_LIST) + "\n" +
                             "\tftp disable modify=" + yn(s->fFtp & TAVO_SHARE_FTP_NO_MODIFY) + "\n" +
                             "\tftp disable download=" + yn(s->fFtp & TAVO_SHARE_FTP_NO_DOWNLOAD) + "\n" +
                             "\tread list=" + bracketed(s->szReadList) + "\n" +
                             "\twrite list=" + bracketed(s->szWriteList) + "\n" +
                             "\twriteable=" + writeable + "\n";
    return write_text(out, text);
}

bool write_sections(TAVOSHAREDB *db, FILE *out)
{
    // Walks every key, not only shares; a failed cursor or a failed section write stops the dump.
    Cursor walk(mirror(db), false);
    if (!walk.ok()) {
        TLIB_LOG(LOG_ERR, "TAVOBDbCursorSetType() failed, tavoerr=0x%04X", TLIBErrGet());
        return false;
    }
    Step step;
    while ((step = walk.next()) == Step::kRecord) {
        const std::string_view key = walk.key();
        const std::string_view data = walk.data();
        if (!key.empty() && key[0] == TAVOBDB_RESERVED_MARK) {
            // Bookkeeping keys (some without a terminator) are not sections.
            const std::string name(key.data(), strnlen(key.data(), key.size()));
            // Only reserved section names are written; any other marked key is skipped.
            if (reserved_key(name.c_str()) &&
                !write_reserved(out, name.c_str(), data.data(), static_cast<int>(data.size())))
                return false;
            continue;
        }
        // A share key ends with its terminator; a key that does not is skipped with a warning
        // rather than ending the dump.
        if (key.empty() || key.back() != '\0') {
            TLIB_LOG(LOG_WARNING, "TAVOBDbCursorGet() get a NULL key!");
            continue;
        }
        if (!write_share(out, key.data(), data.data(), static_cast<int>(data.size())))
            return false;
    }
    // True only when the walk reached its end; a cursor failure partway through fails the dump.
    return step == Step::kEnd;
}

}  // namespace

int add_files(TAVOSHAREDB *db, FileTransaction &txn)
{
    // Sections the mirror could not hold would vanish from the file.
    int32_t unmirrored = 0;
    // An absent count leaves zero and the dump goes on; only a failed read stops it.
    if (found_of(tavo::bdb::get_int(mirror(db), kUnmirroredKey, kUnmirroredKeyLen, unmirrored)) == Found::kFailed)
        return -1;
    if (unmirrored != 0) {
        TLIB_LOG(LOG_ERR, "%s has %d sections that are not mirrored: it is left as it is", kSmbConfPath, unmirrored);
        TLIB_ERR(ERR_BAD_FORMAT);
        return -1;
    }
    // The transaction supplies the stream for the new file with mode 0644, and the file is written
    // only there.
    FILE *out = txn.add(kSmbConfPath, 0644);
    if (!out) {
        TLIB_LOG(LOG_ERR, "fail to open file[%s]", kSmbConfPath);
        return -1;
    }
    return write_sections(db, out) ? 0 : -1;
}

}  // namespace tavo::share

extern "C" int TAVOShareDBDump(TAVOSHAREDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The dump runs as a change of the shares alone; no group or user set is passed.
    return tavo::accounts::commit_change(tavo::accounts::Primary::kShares, nullptr, nullptr, pdb);
}
