// The auto-block settings in /etc/tavoinfo.conf, and the FTP server's reload.
#include <sys/file.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/file_lock.hpp"
#include "sdk/core/kv_keys.h"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/ftp.h"

namespace {

// conf_set indexes this array, so the order is fixed: attempts, attempt minutes, expiry days,
// notify; the keys are spelled as the file stores them.
constexpr const char *kKeys[] = {"autoblock_attempts", "autoblock_attempt_min", "autoblock_expriedday",
                                 "autoblock_notify"};

// Reads the four settings under a shared, non-blocking lock on the info file; a missing or
// non-numeric value reads as 0.
int conf_get(AUTOBLOCK_CONF *conf)
{
    std::unique_ptr<SZLIST, tavo::SzListFree> wanted(PslTLIBSzListAlloc(0));
    std::unique_ptr<SZHASH, tavo::SzHashFree> hash(TLIBSzHashAlloc(0));
    if (!wanted || !hash) {
        TLIB_LOG(LOG_ERR, "Out of memory!!");
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    for (const char *key : kKeys) {
        // TLIBSzListPush takes the list pointer by address and may replace it, so the unique_ptr
        // gives up ownership for the call and then takes back whatever pointer comes out, even on
        // failure.
        PSZLIST raw = wanted.release();
        const int pushed = TLIBSzListPush(&raw, key);
        wanted.reset(raw);
        if (pushed < 0)
            return -1;
    }
    tavo::ScopedFileLock lock(TLIB_LOCK_TAVOINFO | LOCK_SH | LOCK_NB, 5);
    if (!lock.held()) {
        TLIB_LOG(LOG_ERR, "ErrTLIBFileLock() failed!! file=[%s], tavoerr=[0x%04X]", tavo::files::kInfo, TLIBErrGet());
        return -1;
    }
    // The same hand-off as for the list, because TLIBFileGetKeys can replace the hash pointer.
    PSZHASH raw = hash.release();
    const int got = TLIBFileGetKeys(tavo::sys_path(tavo::files::kInfo).c_str(), wanted.get(), &raw, "=");
    hash.reset(raw);
    if (got < 0) {
        TLIB_LOG(LOG_ERR, "TLIBFileGetKeys() failed!! szFile=[%s], tavoerr=[0x%04X]", tavo::files::kInfo, TLIBErrGet());
        return -1;
    }
    auto number = [&](const char *key) {
        const char *v = SzTLIBSzHashGetValue(hash.get(), key);
        return v ? atoi(v) : 0;
    };
    const char *notify = SzTLIBSzHashGetValue(hash.get(), "autoblock_notify");
    conf->attempts = number("autoblock_attempts");
    conf->attemptMin = number("autoblock_attempt_min");
    conf->expireDays = number("autoblock_expriedday");
    // Only the exact text "yes" turns notification on; any other value, or none, turns it off.
    conf->notify = notify && strcmp(notify, "yes") == 0;
    // The lock is released explicitly so that an unlock failure makes the read fail instead of
    // being lost in the destructor.
    return lock.release() == 0 ? 0 : -1;
}

// Reads the current values first and puts only the changed keys into the hash; when nothing
// differs the hash stays empty, yet the write and the ftpd signal still happen.
int conf_set(const AUTOBLOCK_CONF *conf)
{
    AUTOBLOCK_CONF old;
    if (conf_get(&old) != 0) {
        TLIB_LOG(LOG_ERR, "Fail to get original auto block configuration from /etc/tavoinfo.conf, tavoerr=[0x%04X]",
                 TLIBErrGet());
        return -1;
    }
    std::unique_ptr<SZHASH, tavo::SzHashFree> set(TLIBSzHashAlloc(0));
    if (!set) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    auto put = [&](const char *key, const std::string &value) {
        PSZHASH raw = set.release();
        const int r = TLIBSzHashSetValue(&raw, key, value.c_str());
        set.reset(raw);
        return r >= 0;
    };
    // Negating both sides compares notify as booleans, so any two nonzero values count as equal.
    if ((conf->attempts != old.attempts && !put(kKeys[0], std::to_string(conf->attempts))) ||
        (conf->attemptMin != old.attemptMin && !put(kKeys[1], std::to_string(conf->attemptMin))) ||
        (conf->expireDays != old.expireDays && !put(kKeys[2], std::to_string(conf->expireDays))) ||
        (!conf->notify != !old.notify && !put(kKeys[3], conf->notify ? "yes" : "no")))
        return -1;
    // The exclusive lock is taken only for the write, after conf_get has released its shared lock.
    tavo::ScopedFileLock lock(TLIB_LOCK_TAVOINFO | LOCK_EX | LOCK_NB, 5);
    if (!lock.held()) {
        TLIB_LOG(LOG_ERR, "ErrTLIBFileLock() failed!! file=[%s], tavoerr=[0x%04X]", tavo::files::kInfo, TLIBErrGet());
        return -1;
    }
    // Each key is written as key="value" followed by a line end.
    if (TLIBFileSetKeys(tavo::sys_path(tavo::files::kInfo).c_str(), set.get(), nullptr, "%s=\"%s\"\n") < 0) {
        TLIB_LOG(LOG_ERR, "TLIBFileSetKeys() failed!! szFile=[%s], tavoerr=[0x%04X]", tavo::files::kInfo, TLIBErrGet());
        return -1;
    }
    // Runs while the exclusive lock is still held; a failed signal is only logged and does not
    // change the result.
    autoblock_services_hup();
    return lock.release() == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int autoblock_conf_get(AUTOBLOCK_CONF *conf)
{
    if (!conf) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return conf_get(conf); });
}

int autoblock_conf_set(const AUTOBLOCK_CONF *conf)
{
    if (!conf) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return conf_set(conf); });
}

// Sends SIGHUP through the shell to every pid that pidof reports for ftpd, with output discarded;
// only a normal shell exit with status 0 counts as success, and every other outcome, including
// bad_alloc while building the command, just logs.
void autoblock_services_hup(void)
{
    try {
        const std::string cmd = tavo::sys_path("/bin/kill") + " -HUP `" + tavo::sys_path("/bin/pidof") +
                                " ftpd` > /dev/null 2>&1";
        const int status = system(cmd.c_str());
        if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
    } catch (const std::bad_alloc &) {
    }
    TLIB_LOG(LOG_ERR, "Failed to hup ftpd");
}

}  // extern "C"
