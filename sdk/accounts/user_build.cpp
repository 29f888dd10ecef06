// The user mirrors: the set's files, and how they are built from the four text files.
#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/text_lines.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::user {

namespace {

using tavo::accounts::field_number;
using tavo::accounts::IndexLine;
using tavo::accounts::line_name;
using tavo::accounts::PasswdLine;
using tavo::accounts::read_lines;

void log_dropped(const char *abs_path, int n) { tavo::accounts::log_dropped(abs_path, n, "user"); }

int build_passwd(bdb::Set &db)
{
    return read_lines(kPasswdPath, [&](std::string_view line, int n) {
        const PasswdLine p = PasswdLine::parse(line);
        if (line.starts_with('#') || !p.has_ids()) {
            log_dropped(kPasswdPath, n);
            return 0;
        }
        const int uid = field_number(p.uid, 0);
        if (uid == 0 && !p.uid.starts_with('0')) {
            TLIB_LOG(LOG_ERR, "%s line %d: bad uid", kPasswdPath, n);
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        std::string key;
        if (!upper_key(std::string(p.name).c_str(), key)) {
            log_dropped(kPasswdPath, n);  // longer than any user name
            return 0;
        }
        if (set_text(mirror(db, kName), key, std::string(line)) != 0 ||
            set_text(mirror(db, kUid), uid_key(uid), key.substr(0, key.size() - 1)) != 0)
            return -1;
        return 0;
    });
}

// "#CURRENT_UID": the index line of tavouser.conf when it holds a uid of the range,
// else the largest uid of the uid mirror.
int build_current_uid(bdb::Set &db)
{
    int index = -1;
    if (read_lines(kMiscPath, [&](std::string_view line, int) {
            if (index >= 0)
                return 0;
            const std::optional<long> v = IndexLine::value(line, kUidIndexName);
            if (v && *v >= TAVO_UID_MIN && *v <= TAVO_UID_MAX)
                index = static_cast<int>(*v);
            return 0;
        }, true) != 0)
        return -1;
    if (index < 0 && tavo::accounts::last_id(mirror(db, kUid), index) != tavo::accounts::Step::kRecord)
        return -1;
    return bdb::set_int(mirror(db, kUid), kCurrentUidKey, kCurrentUidKeyLen, index);
}

int build_lines(bdb::Set &db, const char *abs_path, Mirror m, bool may_be_missing = false)
{
    return read_lines(abs_path, [&](std::string_view line, int n) {
        if (line.starts_with('#')) {
            if (m != kMisc || n > 2)  // tavouser.conf's own two heading lines come back
                log_dropped(abs_path, n);
            return 0;
        }
        const std::optional<std::string_view> name = line_name(line);
        if (!name) {
            TLIB_LOG(LOG_ERR, "%s format error, user name = %.*s", abs_path, static_cast<int>(line.size()),
                     line.data());
            return 0;
        }
        std::string key;
        if (!upper_key(std::string(*name).c_str(), key)) {
            log_dropped(abs_path, n);
            return 0;
        }
        return set_text(mirror(db, m), key, std::string(line));
    }, may_be_missing);
}

int build(bdb::Set &db)
{
    return tlib_guarded([&] {
        if (build_passwd(db) != 0 || build_current_uid(db) != 0)
            return -1;
        // Directory-domain users are not merged: this appliance keeps local users only.
        return build_lines(db, kShadowPath, kShadow) == 0 && build_lines(db, kMiscPath, kMisc, true) == 0 &&
                       build_lines(db, kSmbPath, kSmb) == 0
                   ? 0
                   : -1;
    });
}

// The shadow and samba mirrors hold password hashes: only root reads them.
const bdb::MirrorFile kFiles[] = {
    {".name.0959", TAVOBDB_KIND_PLAIN, 0644, kPasswdPath},
    {".uid.0959", TAVOBDB_KIND_DUP, 0644, kPasswdPath},
    {".smb.0959", TAVOBDB_KIND_PLAIN, 0600, kSmbPath},
    {".misc.0959", TAVOBDB_KIND_PLAIN, 0644, kMiscPath, true},  // builds up to 770 have none
    {".shadow.0959", TAVOBDB_KIND_PLAIN, 0600, kShadowPath},
};
const int kCheckOrder[] = {kName, kMisc, kShadow, kSmb};

}  // namespace

const bdb::SetLayout kUserSet = {
    "/tmp/.db.user", kFiles, kCheckOrder, "TAVOUserDBOpenFile(&pUserDbOld)", build,
};

}  // namespace tavo::user
