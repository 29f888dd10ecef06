// The user mirrors inside the library: the set, its keys and its text lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/accounts/bdb_set.hpp"
#include "sdk/accounts/user.h"
#include "sdk/core/file_lock.hpp"

struct TAVOUSERDB {
    tavo::bdb::Set set;
};

namespace tavo::user {

// File order of the set.
enum Mirror { kName = 0, kUid = 1, kSmb = 2, kMisc = 3, kShadow = 4 };

extern const bdb::SetSpec kUserSet;

inline TAVOBDB *mirror(const bdb::Set &set, Mirror m) { return set.at(m); }
inline TAVOBDB *mirror(const TAVOUSERDB *db, Mirror m) { return db->set.at(m); }

// Appliance paths of the text files.
inline constexpr char kPasswdPath[] = "/etc/passwd";
inline constexpr char kShadowPath[] = "/etc/shadow";
inline constexpr char kMiscPath[] = "/etc/tavouser.conf";
inline constexpr char kSmbPath[] = "/usr/tavo/etc/private/smbpasswd";
inline constexpr char kHomesPath[] = "/var/services/homes";
inline constexpr char kCurrentUidKey[] = "#CURRENT_UID";
inline constexpr int kCurrentUidKeyLen = 12;
inline constexpr char kUidIndexName[] = "_@UID__INDEX@_";

// The database key of a name: upper-cased (a 492-byte buffer, as every program of the
// appliance forms it), its terminator included in the key. False when the name cannot
// be upper-cased (logged).
bool upper_key(const char *name, std::string &key);
// The uid mirror's key: "%06d" and its terminator.
std::string uid_key(int uid);

// A text record of a mirror (the stored line, without the terminator): nullopt when
// absent (ERR_NOT_FOUND) or unreadable.
std::optional<std::string> get_text(TAVOBDB *db, const std::string &key);
int set_text(TAVOBDB *db, const std::string &key, const std::string &text);

// The fields of a line split at every ':'; they point into the line, which must outlive
// them (a temporary string is refused).
std::vector<std::string_view> split_fields(std::string_view line);
std::vector<std::string_view> split_fields(std::string &&line) = delete;

// Whether guest support is on (key "guestsupport" of /etc.defaults/tavoinfo.conf, read
// once per process); the guest has uid 1025.
bool guest_support();
// Users up to this uid are built in.
inline int last_builtin_uid() { return guest_support() ? 1025 : 1024; }

// Deletes one user from all five mirrors (its uid record only, others of the same uid
// stay). 0, or -1.
int delete_user(TAVOUSERDB *db, const std::string &upper, int uid);

// The user set opened for one operation under named locks (request word: lock bits
// and the flock operation); closed and unlocked on every path.
class Session {
public:
    explicit Session(int lock_request);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { finish(); }

    // False when a lock or the open failed (ERR_LOCK_FAILED, ERR_OPEN_FAILED).
    bool ok() const { return ok_; }
    TAVOUSERDB *db() { return &db_; }
    // Closes the set and releases the locks: 0, or -1 when a file could not be closed
    // cleanly or a lock released (ERR_UNLOCK_FAILED).
    int finish();

private:
    tavo::ScopedFileLock lock_;
    TAVOUSERDB db_;
    bool ok_ = false;
};

}  // namespace tavo::user
