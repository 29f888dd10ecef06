// /etc/tavolog.conf: the file and the size of each log class, and the file's creation.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sdk/core/event_log.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::eventlog {

namespace {

constexpr char kConfPath[] = "/etc/tavolog.conf";
constexpr int64_t kSystemDefaultSize = 131072;
constexpr int64_t kDefaultSize = 65536;

struct ClassKeys {
    const char *file_key;
    const char *size_key;
    const char *default_path;
};

// Classes 1 and 2 share the system log; 4 has no file.
const ClassKeys *keys_of(int logclass)
{
    static const ClassKeys sys{"syslogfile", "syslogfilesize_MAX", "/var/log/tavosys.log"};
    static const ClassKeys conn{"connlogfile", "connlogfilesize_MAX", "/var/log/tavoconn.log"};
    static const ClassKeys bkp{"bkplogfile", "bkplogfilesize_MAX", "/var/log/tavobackup.log"};
    static const ClassKeys copy{"copylogfile", "copylogfilesize_MAX", "/var/log/tavocopy.log"};
    static const ClassKeys netbkp{"netbkplogfile", "netbkplogfilesize_MAX", "/var/log/tavonetbkp.log"};
    static const ClassKeys sur{"surlogfile", "surlogfilesize_MAX", "/var/log/tavosur.log"};
    switch (logclass) {
    case 1:
    case 2: return &sys;
    case 3: return &conn;
    case 5: return &bkp;
    case 6: return &copy;
    case 7: return &netbkp;
    case 8: return &sur;
    default: return nullptr;
    }
}

bool is_system_class(int logclass) { return logclass == 1 || logclass == 2; }

// The file the library creates; the system log's size is the one the library assumes
// when the key is missing, so that a later call does not halve the log.
std::string default_conf_text()
{
    static const struct {
        const char *key;
        const char *value;
    } lines[] = {
        {"syslogfile", "/var/log/tavosys.log"},        {"syslogfilesize_MAX", "131072"},
        {"manlogfile", "/var/log/tavoman1.log"},       {"manlogfilesize_MAX", "65536"},
        {"connlogfile", "/var/log/tavoconn.log"},      {"connlogfilesize_MAX", "65536"},
        {"bkplogfile", "/var/log/tavobackup.log"},     {"bkplogfilesize_MAX", "65536"},
        {"copylogfile", "/var/log/tavocopy.log"},      {"copylogfilesize_MAX", "65536"},
        {"netbkplogfile", "/var/log/tavonetbkp.log"},  {"netbkplogfilesize_MAX", "65536"},
        {"surlogfile", "/var/log/tavosur.log"},        {"surlogfilesize_MAX", "65536"},
    };
    std::string text;
    for (const auto &l : lines) {
        text += l.key;
        text += "\t=\t\"";
        text += l.value;
        text += "\"\n";
    }
    return text;
}

// Creates the missing file whole: a crash or a failure leaves it missing, never empty
// or half written.
int create_default_conf(const std::string &file)
{
    const std::string text = default_conf_text();
    auto write = [&](FILE *out) {
        if (write_all(out, text))
            return true;
        TLIB_ERR(ERR_WRITE_FAILED);
        return false;
    };
    return create_file(file.c_str(), write);
}

// The configured path of a class, or its default when the key is missing or empty.
void read_path(const std::string &conf, const ClassKeys &keys, ClassConfig &out)
{
    char value[32] = {};
    if (TLIBFileGetKeyValue(conf.c_str(), keys.file_key, value, sizeof value, 0) > 1)
        out.path = value;
    else
        out.path = keys.default_path;
    out.file = sys_path(out.path);
}

}  // namespace

int class_config(int logclass, ClassConfig &out)
{
    if (logclass == 4) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const ClassKeys *keys = keys_of(logclass);
    if (!keys) {
        TLIB_LOG(LOG_ERR, "logclass error!");
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string conf = sys_path(kConfPath);
    const int64_t fallback = is_system_class(logclass) ? kSystemDefaultSize : kDefaultSize;
    struct stat st;
    if (stat(conf.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            TLIB_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (create_default_conf(conf) != 0)
            return -1;
        out.max_size = fallback;
        out.size_configured = true;  // the new file names this size: shrink to it
    } else {
        if (!is_system_class(logclass))
            syslog(LOG_INFO, "TAVO : log file %s opened", kConfPath);
        char value[11] = {};
        // An empty value is no size: it would shrink the log to nothing.
        out.size_configured = TLIBFileGetKeyValue(conf.c_str(), keys->size_key, value, sizeof value, 0) > 1;
        out.max_size = out.size_configured ? atoi(value) : fallback;
    }
    read_path(conf, *keys, out);
    return 0;
}

int class_file(int logclass, ClassConfig &out)
{
    const ClassKeys *keys = logclass == 4 ? nullptr : keys_of(logclass);
    if (!keys)
        return 1;
    read_path(sys_path(kConfPath), *keys, out);
    return 0;
}

}  // namespace tavo::eventlog
