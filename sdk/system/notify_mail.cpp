// The notification-mail sender: the appliance's mail program gets the template tag
// and one NAME=VALUE argument per placeholder (no shell: the values are data).
#include "sdk/system/notify_mail.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sdk/core/event_log.h"
#include "sdk/core/proc_exec.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

// Event code written to the system event log each time a mail cannot be sent.
constexpr unsigned kMailFailedEvent = 0x11100800;

int send(const char *tag, const char *const *pairs)
{
    std::vector<std::string> args = {tag};
    for (; pairs && pairs[0]; pairs += 2)
        args.push_back(std::string(pairs[0]) + "=" + (pairs[1] ? pairs[1] : ""));
    // argv points into the strings of args, so args must outlive the call below.
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    const std::string program = tavo::sys_path("/usr/tavo/bin/tavomail");
    const int status = tavo::proc_exec(program.c_str(), argv);
    if (status == 0)
        return 0;
    // A negative status means the program did not finish; a positive one is its exit status.
    const std::string error = "Failed to send the notification mail " + std::string(tag) +
                              (status < 0 ? std::string(": the mail program did not finish")
                                          : ": exit status " + std::to_string(status));
    TLIB_LOG(LOG_ERR, "%s", error.c_str());
    TAVOLogSet1(1, TAVO_LOG_ERROR, kMailFailedEvent, error.c_str(), "", "", "");
    TLIB_ERR(ERR_COMMAND_FAILED);
    return -1;
}

}  // namespace

extern "C" int TAVONotifyMailSend(const char *tag, const char *const *pairs)
{
    if (!tag || !*tag) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] { return send(tag, pairs); });
}
