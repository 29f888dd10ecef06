// Regenerating /etc/passwd, /etc/shadow, /etc/tavouser.conf and the samba password
// file from the mirrors, as one file transaction (with the group files and smb.conf
// when the change reached them): each file keeps its owner and mode, and a failure
// leaves every file as it was.
#include "sdk/accounts/account_commit.hpp"
#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/accounts/dump_file.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::user {

namespace {

enum Target { kSmbFile, kShadowFile, kPasswdFile, kMiscFile, kTargets };
constexpr const char *kTargetPaths[kTargets] = {kSmbPath, kShadowPath, kPasswdPath, kMiscPath};

using tavo::accounts::Cursor;
using tavo::accounts::Found;
using tavo::accounts::IndexLine;
using tavo::accounts::lookup_text;
using tavo::accounts::PasswdLine;
using tavo::accounts::Step;
using tavo::accounts::write_line;

// A privilege or samba line of a user: an absent one is left out, one that cannot be
// read fails the dump (left out, it would vanish from the file).
bool write_optional(TAVOUSERDB *db, Mirror m, const char *what, const std::string &upper, FILE *out)
{
    std::string line;
    switch (lookup_text(mirror(db, m), upper + '\0', line)) {
    case Found::kYes: return write_line(out, line);
    case Found::kAbsent: return true;
    case Found::kFailed: break;
    }
    TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->%s) [%s] failed. tavoerr=0x%04X", what, upper.c_str(), TLIBErrGet());
    return false;
}

// The lines of one user, in uid order. A user without a passwd line fails the dump; one
// without a shadow line is written without one (a board may have such users, and they
// must not block every change), as are missing misc and samba lines.
bool write_user(TAVOUSERDB *db, const std::string &upper, FILE *const out[kTargets])
{
    const std::string key = upper + '\0';
    std::string passwd, shadow;
    if (lookup_text(mirror(db, kName), key, passwd) != Found::kYes) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDName) [%s] failed. tavoerr=0x%04X", upper.c_str(), TLIBErrGet());
        return false;
    }
    const Found has_shadow = lookup_text(mirror(db, kShadow), key, shadow);
    if (has_shadow == Found::kFailed) {
        TLIB_LOG(LOG_ERR, "TAVOBDbGet(pUserDb->pPWDShadow) [%s] failed. tavoerr=0x%04X", upper.c_str(),
                 TLIBErrGet());
        return false;
    }
    if (has_shadow == Found::kAbsent)
        TLIB_LOG(LOG_WARNING, "user %s has no line in %s: written without one",
                 std::string(PasswdLine::parse(passwd).name).c_str(), kShadowPath);
    if (!write_line(out[kPasswdFile], passwd) || (has_shadow == Found::kYes && !write_line(out[kShadowFile], shadow)))
        return false;
    return write_optional(db, kMisc, "pPWDTavoser", upper, out[kMiscFile]) &&
           write_optional(db, kSmb, "pPWDSMB", upper, out[kSmbFile]);
}

bool write_all_users(TAVOUSERDB *db, FILE *const out[kTargets])
{
    int32_t current;
    if (tavo::bdb::get_int(mirror(db, kUid), kCurrentUidKey, kCurrentUidKeyLen, current) != 0)
        return false;
    if (!write_line(out[kMiscFile], IndexLine::format(kUidIndexName, current)) ||
        !write_line(out[kMiscFile], tavo::accounts::kPrivilegeHeading))
        return false;
    Cursor walk(mirror(db, kUid));
    Step step;
    while ((step = walk.next()) == Step::kRecord) {
        const std::string upper(walk.text());
        if (upper.find('\\') == std::string::npos && !write_user(db, upper, out))  // domain users live elsewhere
            return false;
    }
    return step == Step::kEnd;
}

}  // namespace

int add_files(TAVOUSERDB *db, FileTransaction &txn)
{
    FILE *out[kTargets];
    for (int t = 0; t < kTargets; ++t) {
        // A new file holds hashes or names: nobody else reads it until root says so.
        if (!(out[t] = txn.add(kTargetPaths[t], 0600))) {
            TLIB_LOG(LOG_ERR, "fail to open file[%s]", kTargetPaths[t]);
            return -1;
        }
    }
    return write_all_users(db, out) ? 0 : -1;
}

}  // namespace tavo::user

extern "C" int TAVOUserDBDump(TAVOUSERDB *pdb)
{
    if (!pdb) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tavo::accounts::commit_change(tavo::accounts::Primary::kUsers, pdb, nullptr, nullptr);
}
