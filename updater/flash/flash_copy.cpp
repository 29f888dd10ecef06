// Copying an image onto a partition and comparing it with what the partition holds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "updater/updt_log.hpp"
#include "updater/flash/patch_write.h"
#include "updater/flash/write_progress.hpp"
#include "updater/report.h"
#include "updater/updater.h"

int64_t gllPatchBytesTotal;
int64_t gllPatchBytesDone;

namespace {

class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    // A descriptor of 0 is refused like a failed open: the caller never expects one.
    bool open_path(const char *path, int flags)
    {
        fd_ = open(path, flags | O_CLOEXEC);
        return fd_ > 0;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// The copy and compare messages end with the system error.
#define COPY_ERR(op, fmt, ...) UPDT_TRACE_IN(op, fmt ": (%d) %s.", __VA_ARGS__, errno, strerror(errno))

bool open_both(const char *op, OpenFile &src, const char *szSrc, OpenFile &dst, const char *szDst, int dst_flags)
{
    if (!src.open_path(szSrc, O_RDONLY)) {
        COPY_ERR(op, "open [%s] error", szSrc);
        return false;
    }
    if (!dst.open_path(szDst, dst_flags)) {
        COPY_ERR(op, "open [%s] error", szDst);
        return false;
    }
    return true;
}

Buffer alloc_buffer(const char *op, unsigned int size)
{
    Buffer buf(static_cast<char *>(malloc(size)));
    if (!buf)
        COPY_ERR(op, "malloc [%d] fail", static_cast<int>(size));
    return buf;
}

// An image that changed length since the plan was made is not the image the directory
// entry will describe: the attempt fails rather than leave a short image behind an
// entry that claims more.
bool check_length(const char *op, const char *szSrc, uint64_t done, uint64_t expected)
{
    if (done == expected)
        return true;
    UPDT_TRACE_IN(op, "read file [%s] only %llu bytes, %llu bytes needed: (%d) %s.", szSrc,
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(expected), errno,
                   strerror(errno));
    return false;
}

// A whole file (a package image) or only its first `expected` bytes (a partition's old
// data at the start of its backup copy, which holds the whole old partition).
enum class Span { Whole, Head };

// How much to read next: a buffer's worth, or what is left of the head.
size_t next_read(Span span, unsigned int cbBuf, uint64_t done, uint64_t expected)
{
    if (span == Span::Whole)
        return cbBuf;
    return static_cast<size_t>(std::min<uint64_t>(cbBuf, expected - done));
}

int copy_file(const char *op, const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf,
              Span span)
{
    OpenFile src, dst;
    if (!open_both(op, src, szSrc, dst, szDst, O_WRONLY))
        return -1;
    Buffer buf = alloc_buffer(op, cbBuf);
    if (!buf)
        return -1;
    uint64_t copied = 0;
    for (size_t want; (want = next_read(span, cbBuf, copied, ullExpected)) > 0;) {
        errno = 0;
        const ssize_t n = read(src.get(), buf.get(), want);
        if (n == 0)
            break;
        if (n < 0) {
            COPY_ERR(op, "read file [%s] error", szSrc);
            return -1;
        }
        if (write(dst.get(), buf.get(), static_cast<size_t>(n)) != n) {
            COPY_ERR(op, "write file [%s] error", szDst);
            return -1;
        }
        copied += static_cast<uint64_t>(n);
        gllPatchBytesDone += n;
        tavo::flash::report_write_progress();
    }
    return check_length(op, szSrc, copied, ullExpected) ? 0 : -1;
}

int verify_file(const char *op, const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf,
                Span span)
{
    OpenFile src, dst;
    if (!open_both(op, src, szSrc, dst, szDst, O_RDONLY))
        return -1;
    Buffer want = alloc_buffer(op, cbBuf);
    if (!want)
        return -1;
    Buffer have = alloc_buffer(op, cbBuf);
    if (!have)
        return -1;
    uint64_t compared = 0;
    for (size_t chunk; (chunk = next_read(span, cbBuf, compared, ullExpected)) > 0;) {
        errno = 0;
        const ssize_t n = read(src.get(), want.get(), chunk);
        if (n == 0)
            break;
        if (n < 0) {
            COPY_ERR(op, "read file [%s] error", szSrc);
            return -1;
        }
        errno = 0;
        if (read(dst.get(), have.get(), static_cast<size_t>(n)) != n) {
            COPY_ERR(op, "read file [%s] error", szDst);
            return -1;
        }
        if (memcmp(want.get(), have.get(), static_cast<size_t>(n)) != 0) {
            UPDT_TRACE_IN(op, "compare file [%s] vs [%s] error at offset 0x%llX", szSrc, szDst,
                          static_cast<unsigned long long>(compared));
            return -1;
        }
        compared += static_cast<uint64_t>(n);
        gllPatchBytesDone += n;
        tavo::flash::report_write_progress();
    }
    return check_length(op, szSrc, compared, ullExpected) ? 0 : -1;
}

// "<update directory>/b@ckup/mtd_<name>", as the backup names the copy of each entry.
std::string backup_copy(const char *szOldName)
{
    return std::string(gszUpdateDir) + "/" UPDT_BACKUP_DIR "/mtd_" + szOldName;
}

}  // namespace

namespace tavo::flash {

void report_write_progress()
{
    int value = 60;
    if (gllPatchBytesTotal > 0)
        value += static_cast<int>(std::min(gllPatchBytesDone, gllPatchBytesTotal) * 40 / gllPatchBytesTotal);
    UPDTProgressSet('P', value);
}

}  // namespace tavo::flash

extern "C" {

int UPDTCopyFile(const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf)
{
    if (!szSrc || !szDst || ullExpected == 0 || cbBuf == 0)
        return -1;
    return copy_file(__func__, szSrc, szDst, ullExpected, cbBuf, Span::Whole);
}

int UPDTVerifyFile(const char *szSrc, const char *szDst, uint64_t ullExpected, unsigned int cbBuf)
{
    if (!szSrc || !szDst || ullExpected == 0 || cbBuf == 0)
        return -1;
    return verify_file(__func__, szSrc, szDst, ullExpected, cbBuf, Span::Whole);
}

int UPDTCopyFromBackup(const char *szOldName, const char *szDst, uint32_t cbData)
{
    if (!szOldName || !szDst)
        return -1;
    // A partition that held no data has nothing to keep.
    if (cbData == 0)
        return 0;
    return copy_file(__func__, backup_copy(szOldName).c_str(), szDst, cbData, UPDT_COPY_BUFFER, Span::Head);
}

int UPDTVerifyFromBackup(const char *szOldName, const char *szDst, uint32_t cbData)
{
    if (!szOldName || !szDst)
        return -1;
    if (cbData == 0)
        return 0;
    return verify_file(__func__, backup_copy(szOldName).c_str(), szDst, cbData, UPDT_VERIFY_BUFFER, Span::Head);
}

}  // extern "C"
