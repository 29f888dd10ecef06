// Regenerating /etc/group and /etc/group_desc from the mirrors, as one file transaction
// (with smb.conf when a rename or deletion reached its lists): each file keeps its owner
// and mode, and a failure leaves every file as it was.
#include <set>
#include <string>

#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/dump_file.hpp"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::group {

namespace {

using tavo::accounts::Cursor;
using tavo::accounts::Found;
using tavo::accounts::IndexLine;
using tavo::accounts::lookup_text;
using tavo::accounts::Step;
using tavo::accounts::write_line;

// The local groups in gid order, each once, with their descriptions.
bool write_groups(TAVOGROUPDB *db, FILE *group_file, FILE *desc_file)
{
    int32_t current;
    if (tavo::bdb::get_int(mirror(db, kId), kCurrentGidKey, kCurrentGidKeyLen, current) != 0)
        return false;
    if (!write_line(group_file, IndexLine::format(kGidIndexName, current)))
        return false;
    std::set<std::string> written;
    Cursor walk(mirror(db, kId));
    Step step;
    while ((step = walk.next()) == Step::kRecord) {
        const std::string upper(walk.text());
        if (upper.find('\\') != std::string::npos || !written.insert(upper).second)
            continue;
        const std::string key = upper + '\0';
        std::string line, desc;
        if (lookup_text(mirror(db, kName), key, line) != Found::kYes) {
            TLIB_LOG(LOG_ERR, "SzTLIBSzHashGetValue(%s) failed", upper.c_str());
            TLIB_ERR(ERR_NOT_FOUND);
            return false;
        }
        if (!write_line(group_file, line))
            return false;
        // An absent description is left out; one that cannot be read fails the dump (left
        // out, it would vanish from the file).
        switch (lookup_text(mirror(db, kDesc), key, desc)) {
        case Found::kYes:
            if (!write_line(desc_file, desc))
                return false;
            break;
        case Found::kAbsent: break;
        case Found::kFailed:
            TLIB_LOG(LOG_ERR, "TAVOBDbGet(pGroupDb->pGRPDesc) [%s] failed. tavoerr=0x%04X", upper.c_str(),
                     TLIBErrGet());
            return false;
        }
    }
    return step == Step::kEnd;
}

}  // namespace

int add_files(TAVOGROUPDB *db, FileTransaction &txn)
{
    // Every program reads the group files: a new one is readable by all.
    FILE *group_file = txn.add(kGroupPath, 0644);
    FILE *desc_file = group_file ? txn.add(kDescPath, 0644) : nullptr;
    if (!desc_file) {
        TLIB_LOG(LOG_ERR, "Fail to open file[%s]", group_file ? kDescPath : kGroupPath);
        return -1;
    }
    return write_groups(db, group_file, desc_file) ? 0 : -1;
}

}  // namespace tavo::group

extern "C" int TAVOGroupDBDump(TAVOGROUPDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tavo::accounts::commit_change(tavo::accounts::Primary::kGroups, nullptr, pdb, nullptr);
}
