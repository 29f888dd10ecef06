#include "sdk/core/line_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/core/tlib_internal.hpp"

namespace tavo {

LineReader::~LineReader() { free(buf_); }

bool LineReader::next(std::string_view &line)
{
    ssize_t n = getline(&buf_, &cap_, fp_);
    if (n <= 0) {
        // getline may fail for want of memory without marking the stream: that is not
        // the end of the file, and a rewrite must not take it for one.
        stopped_early_ = !feof(fp_);
        return false;
    }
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

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TempFile::~TempFile()
{
    if (out_)
        fclose(out_);
    if (created_ && !renamed_)
        unlink(name_);
}

bool TempFile::create(const char *target)
{
    if (snprintf(name_, sizeof name_, "%s.XXXXXX", target) >= static_cast<int>(sizeof name_))
        return false;
    int fd = mkstemp(name_);
    if (fd < 0)
        return false;
    created_ = true;
    out_ = fdopen(fd, "w");
    if (!out_) {
        close(fd);
        return false;
    }
    return true;
}

bool TempFile::seal(const struct stat *owner, mode_t mode)
{
    // Owner and mode go on before the sync, so that a power loss after the rename
    // cannot leave the file with the temporary file's owner and mode.
    const int fd = fileno(out_);
    const bool ok = fflush(out_) == 0 && (!owner || fchown(fd, owner->st_uid, owner->st_gid) == 0) &&
                    fchmod(fd, mode & 07777) == 0 && fsync(fd) == 0;
    FILE *out = out_;
    out_ = nullptr;
    return fclose(out) == 0 && ok;
}

bool TempFile::rename_to(const char *target)
{
    renamed_ = rename(name_, target) == 0;
    return renamed_;
}

bool sync_directory_of(const char *path)
{
    char dir[4096];
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path) >=
             static_cast<int>(sizeof dir))
        return false;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

namespace {

bool transform_lines(FILE *in, FILE *out,
                     const std::function<bool(std::string_view, FILE *)> &per_line,
                     const std::function<bool(FILE *, bool)> &finish, int read_error_code)
{
    LineReader reader(in);
    std::string_view line;
    while (reader.next(line))
        if (!per_line(line, out))
            return false;
    if (reader.failed()) {
        TLIB_ERR(read_error_code);
        return false;
    }
    return finish(out, reader.last_had_newline());
}

// The common end of a rewrite and a creation: seal the complete temporary file, rename
// it over the target and sync the directory. A failed directory sync after the rename
// still fails the call: the change may not be on disk.
int commit(TempFile &tmp, const char *path, const struct stat *owner, mode_t mode)
{
    if (!tmp.seal(owner, mode)) {
        TLIB_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (!tmp.rename_to(path)) {
        TLIB_ERR(ERR_RENAME_FAILED);
        return -1;
    }
    if (!sync_directory_of(path)) {
        TLIB_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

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
    TempFile tmp;
    if (!tmp.create(path)) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    bool ok;
    try {
        ok = transform_lines(in, tmp.out(), per_line, finish, read_error_code);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        ok = false;
    }
    return ok ? commit(tmp, path, &st, st.st_mode) : -1;
}

int create_file(const char *path, const std::function<bool(FILE *out)> &write, mode_t mode)
{
    TempFile tmp;
    if (!tmp.create(path)) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    bool ok;
    try {
        ok = write(tmp.out());
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        ok = false;
    }
    return ok ? commit(tmp, path, nullptr, mode) : -1;
}

}  // namespace tavo
