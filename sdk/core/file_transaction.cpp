#include "sdk/core/file_transaction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo {

namespace {

// Commit records live in a folder every board has, one file per transaction:
// ".tavo_commit." and mkstemp's six characters. Each line names a temporary file and
// its target (appliance paths, a tab between them); the last line is "end".
constexpr const char *kRecordDir = kFileTransactionDir;
constexpr char kRecordPrefix[] = ".tavo_commit.";
constexpr size_t kUniqueLen = 6;
constexpr char kRecordEnd[] = "end";
constexpr char kNewSuffix[] = ".new";  // a record being written

struct Entry {
    std::string temp, target;  // appliance paths
};

bool unique_part(std::string_view s)
{
    if (s.size() != kUniqueLen)
        return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A temporary file is its target's path, a dot and six characters (TempFile's name).
bool sound(const Entry &e)
{
    const std::string &t = e.target;
    return t.size() > 1 && t[0] == '/' && t.back() != '/' && t.find("/../") == std::string::npos &&
           e.temp.size() == t.size() + 1 + kUniqueLen && e.temp.compare(0, t.size(), t) == 0 &&
           e.temp[t.size()] == '.' && unique_part(std::string_view(e.temp).substr(t.size() + 1));
}

enum class Read { kRecord, kGone, kUnreadable, kDamaged };

Read read_record(const std::string &path, std::vector<Entry> &entries)
{
    std::unique_ptr<FILE, FileCloser> fp(fopen(path.c_str(), "re"));
    if (!fp)
        return errno == ENOENT ? Read::kGone : Read::kUnreadable;
    LineReader reader(fp.get());
    std::string_view line;
    bool ended = false;
    while (reader.next(line)) {
        if (ended || !line.ends_with('\n'))
            return Read::kDamaged;
        line.remove_suffix(1);
        if (line == kRecordEnd) {
            ended = true;
            continue;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return Read::kDamaged;
        Entry e{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
        if (!sound(e))
            return Read::kDamaged;
        entries.push_back(std::move(e));
    }
    if (reader.failed())
        return Read::kUnreadable;
    return ended && !entries.empty() ? Read::kRecord : Read::kDamaged;
}

// One target path in each folder that holds a target.
std::map<std::string, std::string> folders_of(const std::vector<Entry> &entries)
{
    std::map<std::string, std::string> out;
    for (const Entry &e : entries) {
        const std::string path = sys_path(e.target);
        out.emplace(path.substr(0, path.rfind('/')), path);
    }
    return out;
}

// The roll-forward after the commit point, for a transaction that is finishing and for
// one whose process died: rename what is left to rename (a temporary file that is gone
// was renamed before), sync the targets' folders, remove the record. It is the same
// every time it runs, so two processes may run it at once. 0, or -1 with the record
// left in place.
int finish(const std::string &record, const std::vector<Entry> &entries)
{
    bool renamed = true;
    for (const Entry &e : entries) {
        const std::string from = sys_path(e.temp), to = sys_path(e.target);
        if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            TLIB_LOG(LOG_ERR, "rename(%s, %s) failed. errno=%d/%m", from.c_str(), to.c_str(), errno);
            renamed = false;
        }
    }
    if (!renamed) {
        TLIB_ERR(ERR_RENAME_FAILED);
        return -1;
    }
    for (const auto &[folder, path] : folders_of(entries)) {
        if (!sync_directory_of(path.c_str())) {
            TLIB_LOG(LOG_ERR, "fail to sync the folder %s. errno=%d/%m", folder.c_str(), errno);
            TLIB_ERR(ERR_WRITE_FAILED);
            return -1;
        }
    }
    // A record that stays finds every file renamed next time and is removed then.
    const auto removed = [&] { return unlink(record.c_str()) == 0 || errno == ENOENT; };
    if (!removed() && !removed())
        TLIB_LOG(LOG_ERR, "remove %s failed. errno=%d/%m", record.c_str(), errno);
    return 0;
}

int write_failed(const char *what, const std::string &path)
{
    const int e = errno;
    TLIB_LOG(LOG_ERR, "%s %s failed. errno=%d/%m", what, path.c_str(), e);
    TLIB_ERR(e == ENOSPC ? ERR_DISK_FULL : ERR_WRITE_FAILED);
    return -1;
}

// Makes the record durable under its final name: the commit point. The record's path,
// or empty with the error state set and nothing left behind.
std::string write_record(const std::vector<Entry> &entries)
{
    std::string text;
    for (const Entry &e : entries)
        text += e.temp + "\t" + e.target + "\n";
    text += std::string(kRecordEnd) + "\n";
    std::string name = sys_path(std::string(kRecordDir) + "/" + kRecordPrefix + "XXXXXX" + kNewSuffix);
    const int fd = mkostemps(name.data(), static_cast<int>(sizeof kNewSuffix - 1), O_CLOEXEC);
    if (fd < 0) {
        TLIB_LOG(LOG_ERR, "fail to open file[%s]. errno=%d/%m", name.c_str(), errno);
        TLIB_ERR(ERR_OPEN_FAILED);
        return {};
    }
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    const std::string record = name.substr(0, name.size() - (sizeof kNewSuffix - 1));
    if (!ok) {
        errno = e;
        write_failed("write of", name);
    } else if (rename(name.c_str(), record.c_str()) != 0) {
        TLIB_LOG(LOG_ERR, "rename %s failed. errno=%d/%m", name.c_str(), errno);
        TLIB_ERR(ERR_RENAME_FAILED);
        ok = false;
    }
    if (!ok) {
        unlink(name.c_str());
        return {};
    }
    return record;
}

}  // namespace

struct FileTransaction::File {
    std::string abs;   // appliance path of the target
    std::string path;  // resolved
    struct stat like {};
    bool existed = false;
    TempFile tmp;
};

FileTransaction::FileTransaction() = default;
FileTransaction::~FileTransaction() = default;

FILE *FileTransaction::add(const char *abs_path, mode_t new_mode)
{
    if (over_ || !abs_path || abs_path[0] != '/' || strpbrk(abs_path, "\t\n")) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return tlib_guarded([&]() -> FILE * {
        for (const auto &f : files_) {
            if (f->abs == abs_path) {
                TLIB_ERR(ERR_BAD_PARAMETERS);
                return nullptr;
            }
        }
        auto f = std::make_unique<File>();
        f->abs = abs_path;
        f->path = sys_path(abs_path);
        // Only a missing file is new: one that cannot be looked at keeps its owner and mode.
        f->existed = stat(f->path.c_str(), &f->like) == 0;
        if (!f->existed && errno != ENOENT) {
            TLIB_LOG(LOG_ERR, "stat(%s) failed. errno=%d/%m", f->path.c_str(), errno);
            TLIB_ERR(ERR_STAT_FAILED);
            return nullptr;
        }
        if (!f->existed)
            f->like.st_mode = new_mode;
        if (!f->tmp.create(f->path.c_str())) {
            TLIB_LOG(LOG_ERR, "fail to open file[%s]. errno=%d/%m", f->path.c_str(), errno);
            TLIB_ERR(ERR_OPEN_FAILED);
            return nullptr;
        }
        files_.push_back(std::move(f));
        return files_.back()->tmp.out();
    }, nullptr);
}

int FileTransaction::commit()
{
    if (over_ || files_.empty()) {
        over_ = true;
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    over_ = true;
    return tlib_guarded([&] {
        std::vector<Entry> entries;
        for (const auto &f : files_) {
            // A write the caller did not check shows in the stream's error flag.
            if (ferror(f->tmp.out())) {
                TLIB_LOG(LOG_ERR, "a write to the new %s failed", f->path.c_str());
                TLIB_ERR(ERR_WRITE_FAILED);
                return -1;
            }
            if (!f->tmp.seal(f->existed ? &f->like : nullptr, f->like.st_mode))
                return write_failed("sync of the new", f->path);
            entries.push_back({f->abs + (f->tmp.name() + f->path.size()), f->abs});
        }
        // One file needs no record: its rename is the commit point.
        if (files_.size() == 1) {
            const auto &f = files_.front();
            if (!f->tmp.rename_to(f->path.c_str())) {
                TLIB_LOG(LOG_ERR, "rename %s failed. errno=%d/%m", f->tmp.name(), errno);
                TLIB_ERR(ERR_RENAME_FAILED);
                return -1;
            }
            committed_ = true;
            if (!sync_directory_of(f->path.c_str()) && !sync_directory_of(f->path.c_str()))
                return write_failed("sync of the folder of", f->path);
            return 0;
        }
        // The temporary files must still be there after a power loss once the record is:
        // their folders are synced first (the record's own folder with the record).
        const std::string record_dir = sys_path(kRecordDir);
        for (const auto &[folder, path] : folders_of(entries))
            if (folder != record_dir && !sync_directory_of(path.c_str()))
                return write_failed("sync of the folder of", path);
        const std::string record = write_record(entries);
        if (record.empty())
            return -1;
        committed_ = true;
        for (const auto &f : files_)
            f->tmp.keep();
        if (!sync_directory_of(record.c_str()))
            TLIB_LOG(LOG_ERR, "fail to sync the folder of %s. errno=%d/%m", record.c_str(), errno);
        // A failed rename or sync is tried once more: the change is decided.
        if (finish(record, entries) != 0 && finish(record, entries) != 0) {
            TLIB_LOG(LOG_ERR, "%s stays: the next account change finishes it", record.c_str());
            return -1;
        }
        return 0;
    });
}

int complete_file_transactions()
{
    return tlib_guarded([] {
        const std::string dir = sys_path(kRecordDir);
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
        if (!d) {
            if (errno == ENOENT)
                return 0;
            TLIB_LOG(LOG_ERR, "opendir(%s) failed. errno=%d/%m", dir.c_str(), errno);
            TLIB_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        std::vector<std::string> records;
        // The 64-bit reader: a 32-bit process's readdir() ends early, with EOVERFLOW, at an
        // entry whose number does not fit, and a record behind it would never be finished.
        for (;;) {
            errno = 0;
            const dirent64 *e = readdir64(d.get());
            if (!e && errno != 0) {
                TLIB_LOG(LOG_ERR, "readdir(%s) failed. errno=%d/%m", dir.c_str(), errno);
                TLIB_ERR(ERR_READ_FAILED);
                return -1;
            }
            if (!e)
                break;
            const std::string_view name = e->d_name;
            if (name.starts_with(kRecordPrefix) && unique_part(name.substr(sizeof kRecordPrefix - 1)))
                records.push_back(dir + "/" + std::string(name));
        }
        d.reset();
        int rc = 0;
        for (const std::string &record : records) {
            std::vector<Entry> entries;
            switch (read_record(record, entries)) {
            case Read::kGone:  // finished by another process meanwhile
                continue;
            case Read::kUnreadable:
                TLIB_LOG(LOG_ERR, "fail to read %s. errno=%d/%m", record.c_str(), errno);
                TLIB_ERR(ERR_READ_FAILED);
                rc = -1;
                continue;
            case Read::kDamaged:
                // Records appear whole (written, synced, then renamed): this one was not
                // made by this library.
                TLIB_LOG(LOG_ERR, "%s is not a commit record: removed", record.c_str());
                unlink(record.c_str());
                continue;
            case Read::kRecord:
                break;
            }
            TLIB_LOG(LOG_NOTICE, "finishing the interrupted change of %s", record.c_str());
            if (finish(record, entries) != 0)
                rc = -1;
        }
        return rc;
    });
}

}  // namespace tavo
