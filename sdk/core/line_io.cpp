#include "sdk/core/line_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sdk/core/tlib_internal.hpp"

namespace tavo {

LineReader::~LineReader() { free(buf_); }

bool LineReader::next(std::string_view &line)
{
    ssize_t n = getline(&buf_, &cap_, fp_);
    if (n <= 0)
        return false;
    line = std::string_view(buf_, static_cast<size_t>(n));
    last_newline_ = buf_[n - 1] == '\n';
    return true;
}

std::string_view strip_blanks(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view strip_value(std::string_view s)
{
    s = strip_blanks(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

bool write_all(FILE *out, std::string_view data)
{
    return fwrite(data.data(), 1, data.size(), out) == data.size();
}

int rewrite_file(const char *path, FILE *in,
                 const std::function<bool(std::string_view, FILE *)> &per_line,
                 const std::function<bool(FILE *, bool)> &finish, int read_error_code)
{
    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        TLIB_ERR(ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    int fd = mkstemp(tmp);
    if (fd < 0) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    FILE *out = fdopen(fd, "w");
    if (!out) {
        TLIB_ERR(ERR_OPEN_FAILED);
        close(fd);
        unlink(tmp);
        return -1;
    }

    bool ok = true;
    LineReader reader(in);
    std::string_view line;
    while (ok && reader.next(line))
        ok = per_line(line, out);
    if (ok && reader.failed()) {
        TLIB_ERR(read_error_code);
        ok = false;
    }
    if (ok)
        ok = finish(out, reader.last_had_newline());
    if (ok && (fflush(out) != 0 || fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
               fchmod(fd, st.st_mode & 07777) != 0)) {
        TLIB_ERR(ERR_WRITE_FAILED);
        ok = false;
    }
    if (fclose(out) != 0 && ok) {
        TLIB_ERR(ERR_WRITE_FAILED);
        ok = false;
    }
    if (ok && rename(tmp, path) != 0) {
        TLIB_ERR(ERR_RENAME_FAILED);
        ok = false;
    }
    if (!ok)
        unlink(tmp);  // the target is untouched; leave no temporary file behind
    return ok ? 0 : -1;
}

}  // namespace tavo
