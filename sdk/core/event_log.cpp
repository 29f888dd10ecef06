// The event-log operations of the C API.
#include "sdk/core/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

#include "sdk/core/event_log.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

using namespace tavo::eventlog;

// The name of a user id in the appliance's own account file (not the account database
// of the machine the library runs on); empty when it has none.
std::string passwd_name(uid_t uid)
{
    std::unique_ptr<FILE, tavo::FileCloser> fp(fopen(tavo::sys_path(tavo::files::kPasswd).c_str(), "r"));
    if (!fp)
        return {};
    tavo::LineReader reader(fp.get());
    std::string_view line;
    while (reader.next(line)) {
        // name:password:uid:...
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        const size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
        if (c3 == std::string_view::npos)
            continue;
        unsigned long id;
        auto [end, ec] = std::from_chars(line.data() + c2 + 1, line.data() + c3, id);
        if (ec == std::errc() && end == line.data() + c3 && id == uid)
            return std::string(line.substr(0, c1));
    }
    return {};
}

// USERNAME when set, else the effective user's name; the administrator shows as "admin".
std::string record_user()
{
    const char *env = getenv("USERNAME");
    std::string name = env ? env : passwd_name(geteuid());
    if (name.size() > 255)
        name.resize(255);
    return name == "root" ? "admin" : name;
}

}  // namespace

extern "C" {

int TAVOLogSet1(int logclass, int level, unsigned int event, const char *s1, const char *s2,
                const char *s3, const char *s4)
{
    try {
        ClassConfig log;
        if (class_config(logclass, log) != 0)
            return -1;
        if (log.size_configured)
            change_size(log, log.max_size);  // a failed shrink does not stop the record
        Event e;
        e.level = static_cast<uint16_t>(level);
        e.time = static_cast<uint32_t>(time(nullptr));
        e.code = event;
        e.user = record_user();
        const char *texts[4] = {s1, s2, s3, s4};
        for (size_t i = 0; i < 4; ++i)
            e.text[i] = !texts[i] ? "" : !*texts[i] ? " " : texts[i];
        const std::string record = encode_record(e);
        if (record.empty()) {
            TLIB_LOG(LOG_ERR, "event 0x%08X: the texts are too long for one record", event);
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        return append_record(log, record);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

int TAVOLogWriteByte(int fd, const void *buffer, int count)
{
    // A negative count would let write() read far past the caller's buffer.
    const ssize_t n = count < 0 ? (errno = EINVAL, -1) : write(fd, buffer, static_cast<size_t>(count));
    if (n < 0)
        syslog(LOG_ERR, "TAVOLogWriteByte(): write() error!, input count is [%d]", count);
    return static_cast<int>(n);
}

}  // extern "C"
