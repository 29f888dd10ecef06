// The rsync server's files brought into the form the new build reads.
#include "updater/migration/rsync_settings.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/base64.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_err.h"

namespace {

constexpr mode_t kSecretsMode = 0640;
constexpr uid_t kSecretsOwner = 0;
constexpr gid_t kSecretsGroup = 25;  // the rsync service reads the file through its group

// Sets a mode (and an owner, unless uid is -1). Failures are noted only: the services
// still work with the file as it is, and a missing file is not worth a line.
void set_mode(const char *abs_path, mode_t mode, uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0)
{
    const std::string path = tavo::sys_path(abs_path);
    if (uid != static_cast<uid_t>(-1) && chown(path.c_str(), uid, gid) != 0 && errno != ENOENT)
        syslog(LOG_NOTICE, "%s:%d Failed to set the owner of [%s], errno=[%d/%m]", __FILE_NAME__, __LINE__,
               abs_path, errno);
    if (chmod(path.c_str(), mode) != 0 && errno != ENOENT)
        syslog(LOG_NOTICE, "%s:%d Failed to set the mode of [%s], errno=[%d/%m]", __FILE_NAME__, __LINE__,
               abs_path, errno);
}

// The owner and mode the rsync service expects of the secrets file.
void protect_secrets() { set_mode(tavo::files::kRsyncdSecrets, kSecretsMode, kSecretsOwner, kSecretsGroup); }

bool is_base64(std::string_view text)
{
    std::vector<unsigned char> bytes(text.size() + 1);
    int size = static_cast<int>(bytes.size());
    return TLIBBase64Decode(text.data(), static_cast<int>(text.size()), bytes.data(), &size) == 1;
}

// One line of the secrets file, "user:hash|second": the second hash in Base64, as the new
// build reads it. A line without "|" is dropped, and so is one whose hash cannot be
// encoded. Nothing of the line is ever logged: both halves hold password hashes.
bool convert_secret_line(std::string_view line, FILE *out)
{
    const std::string_view text = tavo::strip_blanks(line);
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos)
        return true;
    const std::string second(text.substr(bar + 1));
    const char *encoded = second.c_str();
    if (!is_base64(second)) {
        // With its terminator, as the user operations encode it.
        encoded = SzBase64EncodeOneLine(second.c_str(), static_cast<int>(second.size()) + 1);
        if (!encoded) {
            syslog(LOG_ERR, "%s:%d A secrets line could not be encoded and is dropped", __FILE_NAME__, __LINE__);
            return true;
        }
    }
    if (tavo::write_all(out, text.substr(0, bar + 1)) && tavo::write_all(out, encoded) && fputc('\n', out) != EOF)
        return true;
    TLIBErrSet(ERR_WRITE_FAILED);
    return false;
}

}  // namespace

extern "C" void UpdateRsyncdConf(void)
{
    const std::string conf = tavo::sys_path(tavo::files::kRsyncdConf);
    char line[64] = "";
    const int found = TLIBFileGetLine(conf.c_str(), "use chroot = no", line, sizeof line, 0);
    if (found >= 0) {
        bool edited = true;
        // No "lock file =" line (0) inserts nothing, and is no failure.
        if (found == 0 && TLIBFileAddLine(conf.c_str(), "lock file =", "use chroot = no", 0) < 0) {
            syslog(LOG_ERR,
                   "%s %s(%d) : TLIBFileAddLine(szFile=[%s] szKey=[%s] szLine=[%s] flag=OP_FIND_PREFIX) fail",
                   __FILE_NAME__, "UpdateRsyncdConf", __LINE__, tavo::files::kRsyncdConf, "lock file =",
                   "use chroot = no");
            edited = false;
        }
        if (edited)
            set_mode(tavo::files::kRsyncdConf, 0644);
    }
    protect_secrets();
}

extern "C" void CheckAndUpdateRsyncdSecrets(void)
{
    const std::string path = tavo::sys_path(tavo::files::kRsyncdSecrets);
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path.c_str(), "re"));
    if (!in) {
        syslog(LOG_ERR, "%s (%s):%d fail to open [%s]! errno=%d/%m", __FILE_NAME__, __func__, __LINE__,
               tavo::files::kRsyncdSecrets, errno);
        return;
    }
    // The rewrite gives the new file the old one's owner and mode (its temporary file is
    // private to root meanwhile): set them first, so that the secrets never land in a
    // file that others may read.
    protect_secrets();
    const auto nothing_to_add = [](FILE *, bool) { return true; };
    if (tavo::rewrite_file(path.c_str(), in.get(), convert_secret_line, nothing_to_add, ERR_READ_FAILED) == 0)
        return;
    if (TLIBErrGet() == ERR_RENAME_FAILED)
        syslog(LOG_WARNING, "%s (%s):%d rename %s file failed! errno=%d/%m", __FILE_NAME__, __func__, __LINE__,
               tavo::files::kRsyncdSecrets, errno);
    else
        syslog(LOG_ERR, "%s (%s):%d fail to rewrite [%s]! tavoerr=[0x%04X]", __FILE_NAME__, __func__, __LINE__,
               tavo::files::kRsyncdSecrets, TLIBErrGet());
}
