// FTP and file-sharing settings brought into the form the new build reads.
#include "updater/migration/ftp_settings.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "sdk/core/kv_file.h"
#include "sdk/core/sys_path.hpp"
#include "updater/updt_log.hpp"

namespace {

constexpr long kMaxPort = 65535;
constexpr long kPassivePorts = 128;

// Digits only; larger values than any port are held at kMaxPort + 1.
std::optional<long> parse_port(const char *text)
{
    if (!*text)
        return std::nullopt;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = std::min(value * 10 + (*p - '0'), kMaxPort + 1);
    }
    return value;
}

}  // namespace

extern "C" int UpdateFTPPassivePortRange(void)
{
    const std::string conf = tavo::sys_path("/etc/tavoinfo.conf");
    char low_text[128] = "";
    char high_text[128] = "";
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
    const std::optional<long> low = parse_port(low_text);
    const std::optional<long> high = parse_port(high_text);
    if (!low || !high || *low > *high || *low > kMaxPort) {
        if (*low_text || *high_text)
            syslog(LOG_NOTICE, "%s:%d(%s) passive ports [%s]-[%s] left as they are", __FILE_NAME__,
                   __LINE__, __func__, low_text, high_text);
        return 0;
    }
    const long new_high = std::min({*high, *low + kPassivePorts - 1, kMaxPort});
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
