// FTP and file-sharing settings brought into the form the new build reads.
#include "updater/migration/ftp_settings.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"
#include "sdk/system/ftp.h"
#include "updater/updt_log.hpp"

namespace {

// The highest valid port; parse_digits holds larger values at 65536, so they still compare as out
// of range.
constexpr long kMaxPort = 65535;
// The width of the passive range that is kept: a low port of 50000 allows a high port of at most
// 50127.
constexpr long kPassivePorts = 128;

// A number of digits only; values above any port (or code page) are held at kMaxPort + 1.
std::optional<long> parse_digits(const char *text)
{
    // An empty string gives nullopt, so an absent key counts as not numeric.
    if (!*text)
        return std::nullopt;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        // Clamping at every digit keeps the value from overflowing: "99999999999" gives 65536.
        value = std::min(value * 10 + (*p - '0'), kMaxPort + 1);
    }
    return value;
}

// A numeric code page paired with the three-letter language code that ResetCodepage stores in its
// place.
struct Codepage {
    long number;
    const char *language;
};
constexpr Codepage kCodepages[] = {
    {852, "plk"}, {866, "rus"}, {932, "jpn"}, {936, "chs"}, {949, "krn"}, {950, "cht"}, {1254, "trk"},
};
constexpr char kDefaultLanguage[] = "enu";

// True for "enu" or any language in kCodepages, which marks a value that is already converted.
bool is_language_code(std::string_view value)
{
    if (value == kDefaultLanguage)
        return true;
    for (const Codepage &c : kCodepages)
        if (value == c.language)
            return true;
    return false;
}

// "936" gives "chs"; a number not in the table, such as "850", or a non-numeric value gives "enu".
const char *language_of(const char *codepage)
{
    const std::optional<long> number = parse_digits(codepage);
    for (const Codepage &c : kCodepages)
        if (number && *number == c.number)
            return c.language;
    return kDefaultLanguage;
}

// What stands for one line of smb.conf: the old write-only flag becomes the three flags
// that replaced it.
bool convert_write_only_line(std::string_view line, FILE *out)
{
    bool ok = true;
    // Lines without the flag are copied unchanged. A flag line holding "yes" anywhere becomes the
    // three lines, and any other flag line is dropped.
    if (line.find("ftp write only") == std::string_view::npos)
        ok = tavo::write_all(out, line);
    else if (line.find("yes") != std::string_view::npos)
        ok = tavo::write_all(out, "\tftp disable list=yes\n\tftp disable modify=yes\n\tftp disable download=yes\n");
    // Sets the error that ConvertFTPWriteOnly's log line reads through TLIBErrGet.
    if (!ok)
        TLIBErrSet(ERR_WRITE_FAILED);
    return ok;
}

}  // namespace

extern "C" int UpdateFTPPassivePortRange(void)
{
    const std::string conf = tavo::sys_path(tavo::files::kInfo);
    char low_text[128] = "";
    char high_text[128] = "";
    // The buffers start empty, so a key that leaves them unwritten parses as missing below.
    if (TLIBFileGetKeyValue(conf.c_str(), "ftplowport", low_text, sizeof low_text, 0) < 0) {
        UPDT_TRACE("TLIBFileGetKeyValue(SZF_TAVO_INFO, SZK_FTP_LOW_PORT) fail");
        return -1;
    }
    if (TLIBFileGetKeyValue(conf.c_str(), "ftphighport", high_text, sizeof high_text, 0) < 0) {
        UPDT_TRACE("TLIBFileGetKeyValue(SZF_TAVO_INFO, SZK_FTP_HIGH_PORT) fail");
        return -1;
    }
    // Without a range that makes sense there is nothing to narrow: writing a high port
    // computed from a missing or garbled low one would break a working FTP server.
    const std::optional<long> low = parse_digits(low_text);
    const std::optional<long> high = parse_digits(high_text);
    // low above kMaxPort covers a low port clamped to 65536.
    if (!low || !high || *low > *high || *low > kMaxPort) {
        if (*low_text || *high_text)
            syslog(LOG_NOTICE, "%s:%d(%s) passive ports [%s]-[%s] left as they are", __FILE_NAME__,
                   __LINE__, __func__, low_text, high_text);
        return 0;
    }
    // With low 55536 and high 65535, the result is min(65535, 55663, 65535) = 55663. With low
    // 65500 and a high of "70000" (held at 65536), the result is 65535.
    const long new_high = std::min({*high, *low + kPassivePorts - 1, kMaxPort});
    // The range already spans 128 ports or fewer, so nothing is written.
    if (new_high == *high)
        return 0;
    char buf[24];
    snprintf(buf, sizeof buf, "%ld", new_high);
    if (TAVOINFOSetKeyValue("ftphighport", buf) != 0) {
        UPDT_TRACE("TAVOINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[%s]) fail", buf);
        return -1;
    }
    return 0;
}

extern "C" void ResetCodepage(const char *key)
{
    const std::string conf = tavo::sys_path(tavo::files::kInfo);
    char value[8] = "";
    // An absent, empty or unreadable key is treated as "850", which is not in the table and so
    // becomes "enu".
    if (TLIBFileGetKeyValue(conf.c_str(), key, value, sizeof value, 0) <= 0)
        snprintf(value, sizeof value, "%s", "850");
    // A value converted by an earlier, interrupted run stays: "jpn" is no number and
    // would otherwise turn into "enu".
    if (is_language_code(value))
        return;
    const char *language = language_of(value);
    if (TAVOINFOSetKeyValue(key, language) != 0)
        syslog(LOG_ERR, "%s (%d) Failed to set key [%s] to value [%s]", __func__, __LINE__, key, language);
}

extern "C" int ConvertFTPWriteOnly(void)
{
    const std::string path = tavo::sys_path(tavo::files::kSmbConf);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "re"));
    if (!in) {
        syslog(LOG_ERR, "%s (%d) Failed to open %s (%s)", __func__, __LINE__, tavo::files::kSmbConf, strerror(errno));
        return -1;
    }
    // Nothing is appended after the last line.
    const auto nothing_to_add = [](FILE *, bool) { return true; };
    if (tavo::rewrite_file(path.c_str(), in.get(), convert_write_only_line, nothing_to_add, ERR_READ_FAILED) != 0) {
        syslog(LOG_ERR, "%s (%d) Failed to rewrite %s, tavoerr=[0x%04X]", __func__, __LINE__, tavo::files::kSmbConf,
               TLIBErrGet());
        return -1;
    }
    return 0;
}

extern "C" int AutoBlockConvertFTPBlockIP(void)
{
    PSZLIST raw = PslTLIBSzListAlloc(1024);
    if (!raw) {
        syslog(LOG_ERR, "%s:%d Out of memory!!", __FILE_NAME__, __LINE__);
        return -1;
    }
    // The call gets the list's address and may replace it, so the unique_ptr takes ownership only
    // after the call.
    const int count = ConnSecurityDenyIPEnum(&raw);
    const std::unique_ptr<SZLIST, tavo::SzListFree> blocked(raw);
    if (count < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get FTP blocked ip list.", __FILE_NAME__, __LINE__);
        return -1;
    }
    // With no blocked addresses, the auto-deny key and the auto-block settings are left as they
    // are.
    if (count == 0)
        return 0;
    const std::string conf = tavo::sys_path(tavo::files::kInfo);
    // The fixed auto-block settings are written only when the old auto-deny flag was "yes".
    if (TLIBFileCheckKeyValue(conf.c_str(), "ftpipautodeny", "yes", 0) == 1) {
        const AUTOBLOCK_CONF settings = {.attempts = 5, .attemptMin = 10, .expireDays = 0, .notify = 0};
        if (autoblock_conf_set(&settings) != 0)
            syslog(LOG_ERR, "%s:%d Failed to set autoblock config.", __FILE_NAME__, __LINE__);
    }
    // The key goes whether it was "yes" or not, and even when writing the settings failed.
    TLIBFileRemoveKey(conf.c_str(), "ftpipautodeny");
    bool all_added = true;
    // Every address is tried, even after an earlier one fails.
    for (int i = 0; i < count; ++i) {
        const char *address = TLIBSzListGet(blocked.get(), i);
        if (TAVOAutoBlockIPAdd(address) != 0) {
            syslog(LOG_ERR, "%s:%d TAVOAutoBlockIPAdd() failed!! szIP=[%s], tavoerr=[0x%04X]", __FILE_NAME__,
                   __LINE__, address, TLIBErrGet());
            all_added = false;
        }
    }
    // An address that did not make it to the auto-block list stays blocked the old way.
    if (!all_added)
        return 0;
    // The old list is deleted only once every address is in the auto-block list. A failure here
    // returns -1 while the addresses sit in both lists.
    if (ftputil_conn_security_deny_ip_delete(blocked.get()) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to delete FTP blocked hosts. tavoerr=[0x%04X]", __FILE_NAME__, __LINE__,
               TLIBErrGet());
        return -1;
    }
    return 0;
}
