// Accounts of the appliance's rsync server: the "auth users" line of /etc/rsyncd.conf
// and the "name:secret" lines of /etc/rsyncd.secrets. The administrator "admin" is
// "root" in both files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/line_edit.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/proc_exec.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"

namespace {

// The service script is run with "stop" and "start" around every account change.
constexpr char kService[] = "/usr/tavo/etc/rc.d/S84rsyncd.sh";
// Prefix of the line in the rsync configuration that lists the accounts, separated by commas.
constexpr char kAuthUsers[] = "auth users =";
constexpr char kSecretsLine[] = "secrets file = /etc/rsyncd.secrets";
// Room for the whole "auth users" line as it is read.
constexpr int kAuthLineSize = 4096;
// Limit on one "name:secret" line. Writes refuse lines of 3090 bytes or more, and the reader uses
// a buffer of this size, so each stored line fits when read back.
constexpr size_t kSecretLineSize = 3090;
// Group id given to the secrets file, together with mode 0640 so that group can read it.
constexpr gid_t kRsyncGroup = 25;

// __VA_OPT__ drops the comma when no arguments follow the format.
#define RSYNC_LOG(fmt, ...) \
    syslog(LOG_ERR, "%s %s(%d)" fmt, __FILE_NAME__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The mapping is exact and case-sensitive: "Admin" stays "Admin".
std::string account(const char *name) { return strcmp(name, "admin") == 0 ? "root" : name; }

// A line end in a name or secret would add another account line.
bool is_one_line(const char *s) { return !s || !strpbrk(s, "\r\n"); }

// Edits the account list. It reads the "auth users" line, splits it on commas, adds, renames or
// removes an entry found by a case-insensitive match, and writes the list back joined by commas.
// The names arrive already mapped by account.
bool NetBackupSetAuthUser(int op, const std::string &old_name, const std::string &new_name)
{
    const std::string conf = tavo::sys_path(tavo::files::kRsyncdConf);
    std::vector<char> buf(kAuthLineSize);
    // A line longer than the buffer fails here: read as empty, its names would be lost.
    const int got = TLIBFileGetLine(conf.c_str(), kAuthUsers, buf.data(), kAuthLineSize, 0);
    if (got < 0) {
        RSYNC_LOG(": TLIBFileGetLine(szStrFile=[%s], szKey=[auth users]) failed", tavo::files::kRsyncdConf);
        return false;
    }
    // There is no list line yet. A delete has nothing to remove; any other operation appends a
    // line naming only the new account.
    if (got == 0) {
        if (op == 3)
            return true;
        const std::string line = "auth users = " + new_name;
        if (TLIBFileAddLine(conf.c_str(), nullptr, line.c_str(), OP_ADD_TAIL) <= 0) {
            RSYNC_LOG(": TLIBFileAddLine(szStrFile=[%s], szLine=[%s]) failed", tavo::files::kRsyncdConf, line.c_str());
            return false;
        }
        return true;
    }
    std::string_view names(buf.data());
    // The list is the text after the first '=', which the key guarantees is present. Example:
    // "auth users = root, rsync" gives root and rsync.
    names = tavo::strip_value(names.substr(names.find('=') + 1));
    std::vector<std::string> users;
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view item = tavo::strip_blanks(names.substr(0, comma));
        // Empty items, as from ",," or a trailing comma, are dropped, so they disappear when the
        // line is rewritten.
        if (!item.empty())
            users.emplace_back(item);
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    auto find = [&](const std::string &n) {
        for (size_t i = 0; i < users.size(); ++i)
            if (strcasecmp(users[i].c_str(), n.c_str()) == 0)
                return static_cast<int>(i);
        return -1;
    };
    // Each index is -1 when the operation does not use that name or the name is not listed.
    const int at_old = op == 1 ? -1 : find(old_name), at_new = op == 3 ? -1 : find(new_name);
    if (op == 1) {
        // Adding a name that is already listed, in any case, leaves the line as it is.
        if (at_new >= 0)
            return true;
        users.push_back(new_name);
    } else if (op == 2) {
        // A rename keeps the account's place in the list. If the old name is not listed, the new
        // one is appended unless it is already there.
        if (at_old >= 0)
            users[at_old] = new_name;
        else if (at_new < 0)
            users.push_back(new_name);
    } else if (at_old >= 0) {
        users.erase(users.begin() + at_old);
    } else {
        // Deleting a name that is not listed only logs; the list is still rewritten unchanged and
        // the operation goes on.
        RSYNC_LOG(": SzTLIBSzListRemove() failed!! szOldName=%s", old_name.c_str());
    }
    // Example: root and bob give "auth users = root,bob", with no space after the comma.
    std::string line = "auth users = ";
    for (size_t i = 0; i < users.size(); ++i)
        line += (i ? "," : "") + users[i];
    // A result of zero from TLIBFileSetLine is also treated as failure here.
    if (TLIBFileSetLine(conf.c_str(), kAuthUsers, line.c_str(), OP_FIND_PREFIX) <= 0) {
        RSYNC_LOG(": TLIBFileSetLine(szFile=[%s], szKey=[auth users]) failed", tavo::files::kRsyncdConf);
        return false;
    }
    return true;
}

// Makes sure the configuration names the secrets file, appending that line when no line matches
// it.
bool ensure_secrets_line()
{
    const std::string conf = tavo::sys_path(tavo::files::kRsyncdConf);
    char buf[128];
    const int got = TLIBFileGetLine(conf.c_str(), kSecretsLine, buf, sizeof buf, 0);
    if (got < 0) {
        RSYNC_LOG(": TLIBFileGetLine(szFile=[%s], szKey=[%s]) failed", tavo::files::kRsyncdConf, kSecretsLine);
        return false;
    }
    if (got == 0 && TLIBFileAddLine(conf.c_str(), nullptr, kSecretsLine, OP_ADD_TAIL) <= 0) {
        RSYNC_LOG(": TLIBFileAddLine(szFile=[%s], szLine=[%s]) failed", tavo::files::kRsyncdConf, kSecretsLine);
        return false;
    }
    return true;
}

// Removes the account's secret line. The file must exist, so a missing file fails the delete,
// while a file without the account's line is not an error.
bool NetBackupDelSecret(const std::string &old_name)
{
    const std::string secrets = tavo::sys_path(tavo::files::kRsyncdSecrets);
    struct stat st;
    if (stat(secrets.c_str(), &st) != 0) {
        RSYNC_LOG(": stat(%s) failed! error_code[%d]=[%m]\n", tavo::files::kRsyncdSecrets, errno);
        TLIB_ERR(ERR_STAT_FAILED);
        return false;
    }
    // The colon ends the prefix, so deleting "bob" leaves lines starting with "bobby:".
    const std::string key = old_name + ":";
    if (TLIBFileSetLine(secrets.c_str(), key.c_str(), nullptr, OP_FIND_PREFIX) < 0) {
        RSYNC_LOG(": TLIBFileSetLine(szFile=[%s], szKey=[%s]) failed (Delete Failed)", tavo::files::kRsyncdSecrets,
                  key.c_str());
        return false;
    }
    return true;
}

// Creates the secrets file holding line: it belongs to root and the rsync group before a
// byte of a secret is written, and appears whole (a crash leaves no empty file).
bool create_secrets(const std::string &secrets, const std::string &line)
{
    auto write = [&](FILE *out) {
        // fchown runs before the line is written, so the secret is never stored in a file with
        // another owner.
        if (fchown(fileno(out), 0, kRsyncGroup) == 0 && tavo::write_all(out, line) && fputc('\n', out) != EOF)
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    // Mode 0640 lets the group set by fchown read the file.
    if (tavo::create_file(secrets.c_str(), write, 0640) == 0)
        return true;
    RSYNC_LOG(": TAVOFOpen(%s, \"w\") failed! error_code[%d]=[%m]", tavo::files::kRsyncdSecrets, errno);
    return false;
}

// Writes new_name's secret. It replaces old_name's line when old_name is given and found, appends
// a line otherwise, and creates the file when it is missing.
bool NetBackupSetRsyncdSecrets(const std::string *old_name, const std::string &new_name, const char *secret)
{
    if (!secret) {
        RSYNC_LOG(" : bad argument");
        return false;
    }
    const std::string line = new_name + ":" + secret;
    // Example: a 10-byte name and the ':' leave room for a secret of at most 3078 bytes.
    if (line.size() >= kSecretLineSize) {
        RSYNC_LOG(" : bad argument");
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return false;
    }
    const std::string secrets = tavo::sys_path(tavo::files::kRsyncdSecrets);
    struct stat st;
    if (stat(secrets.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            RSYNC_LOG(": stat(%s) failed! error_code[%d]=[%m]", tavo::files::kRsyncdSecrets, errno);
            TLIB_ERR(ERR_STAT_FAILED);
            return false;
        }
        // A missing file is created holding only this line.
        return create_secrets(secrets, line);
    }
    int set = 0;
    if (old_name) {
        const std::string key = *old_name + ":";
        set = TLIBFileSetLine(secrets.c_str(), key.c_str(), line.c_str(), OP_FIND_PREFIX);
        if (set < 0) {
            RSYNC_LOG(":can not set %s's password", old_name->c_str());
            return false;
        }
    }
    // set stays 0 when there is no old_name, and is 0 when no line starts with old_name's prefix,
    // so the account is appended in both cases.
    if (set == 0 && TLIBFileAddLine(secrets.c_str(), nullptr, line.c_str(), OP_ADD_TAIL) < 0) {
        RSYNC_LOG(":can not add %s's password", new_name.c_str());
        return false;
    }
    // The owner and mode are set after each edit, so an edited file ends up owned by root and the
    // rsync group with mode 0640.
    if (chown(secrets.c_str(), 0, kRsyncGroup) != 0 || chmod(secrets.c_str(), 0640) != 0) {
        RSYNC_LOG(": setting the owner of %s failed! error_code[%d]=[%m]", tavo::files::kRsyncdSecrets, errno);
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

// Checks the arguments each operation needs, then stops the service. It updates the account list,
// the secrets-file line and the secret, in that order, and starts the service again. The first
// step that fails skips the steps after it.
int set_server_passwd(const char *old_arg, const char *new_arg, const char *secret, int op)
{
    // Any operation number other than 1, 2 or 3 fails here.
    const bool ok_args = (op == 1 && new_arg && secret) || (op == 2 && old_arg && new_arg && secret) ||
                         (op == 3 && old_arg);
    // A comma in a new name would split it into two accounts in the list.
    if (!ok_args || !is_one_line(old_arg) || !is_one_line(new_arg) || !is_one_line(secret) ||
        (new_arg && strchr(new_arg, ','))) {
        RSYNC_LOG(" : bad parameters");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Both names map admin to root before any file is touched, so the list and the secrets use the
    // same account.
    const std::string old_name = old_arg ? account(old_arg) : "", new_name = new_arg ? account(new_arg) : "";
    const std::string service = tavo::sys_path(kService);
    // A failed stop is only logged, and the change goes ahead.
    if (TLIBProcExec(service.c_str(), "stop", nullptr, nullptr, nullptr) != 0)
        RSYNC_LOG(": failed to stop S84rsyncd.sh.");

    // && stops at the first failure, so the secret is not written when the list could not be
    // updated.
    bool ok = NetBackupSetAuthUser(op, old_name, new_name) && ensure_secrets_line();
    // A delete removes the old account's line. Add and rename write the new line, and a rename
    // replaces the old name's line.
    if (ok)
        ok = op == 3 ? NetBackupDelSecret(old_name)
                     : NetBackupSetRsyncdSecrets(old_arg ? &old_name : nullptr, new_name, secret);

    // The service is started again whatever happened: a failed change must not leave
    // the other accounts without their server.
    sleep(2);
    // The result reports only the change: a failed start is logged but does not turn success into
    // -1.
    if (TLIBProcExec(service.c_str(), "start", nullptr, nullptr, nullptr) < 0)
        syslog(LOG_ERR, "%s:%d(%s): failed to start S84rsyncd.sh.", __FILE_NAME__, __LINE__, __func__);
    return ok ? 0 : -1;
}

}  // namespace

extern "C" {

// Looks up the line that starts with the account name and a colon, and copies the text after the
// colon into out.
int TAVONetBackupGetServerPasswd(const char *name, char *out, int size)
{
    if (!name || !out || size < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // The name starts the line: "bob:" inside another account's line is not bob's.
        const std::string key = account(name) + ":";
        // With the colon, the key must stay under 16 bytes, so names can be up to 14 bytes;
        // "root:" is 5.
        if (key.size() >= 16) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        std::vector<char> line(kSecretLineSize);
        // A missing line (zero) and an error both give -1.
        if (TLIBFileGetLine(tavo::sys_path(tavo::files::kRsyncdSecrets).c_str(), key.c_str(), line.data(),
                            static_cast<int>(line.size()), OP_FIND_PREFIX) <= 0) {
            syslog(LOG_ERR, "%s(%d):can not get rsync server password! ", __func__, __LINE__);
            return -1;
        }
        // The line matched the key as a prefix, so it holds a colon, and the secret is everything
        // after the first one.
        const char *secret = strchr(line.data(), ':') + 1;
        if (!*secret) {
            syslog(LOG_ERR, "%s(%d): %s format error! ", __func__, __LINE__, tavo::files::kRsyncdSecrets);
            TLIB_ERR(ERR_BAD_FORMAT);
            return -1;
        }
        // Example: the secret "abc" fits in a size of 4 (n is 3). With a size of 3, n is 3, which
        // is not below size, so out is cleared.
        const int n = snprintf(out, static_cast<size_t>(size), "%s", secret);
        if (n >= size) {
            if (size > 0)
                out[0] = '\0';  // a cut secret would be a wrong one
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        return 0;
    });
}

int TAVONetBackupSetServerPasswd(const char *old_name, const char *new_name, const char *secret, int operation)
{
    return tlib_guarded([&] { return set_server_passwd(old_name, new_name, secret, operation); });
}

// The comparison ignores case, so "ROOT" and "Admin" give 1; names are not mapped through account
// here.
int NetBackupIsRsyncUser(const char *name)
{
    if (!name)
        return 0;
    for (const char *user : {"root", "admin", "rsync"})
        if (strcasecmp(name, user) == 0)
            return 1;
    return 0;
}

}  // extern "C"
