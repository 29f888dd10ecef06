// The library's one line reader and its one atomic-rewrite routine.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string_view>

namespace tavo {

// Reads a stream line by line into a growing buffer; a line keeps its newline.
class LineReader {
public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // False at the end of the stream or on a read error (see failed()).
    bool next(std::string_view &line);
    // A read error, or a line that could not be held in memory: reading stopped early.
    bool failed() const { return stopped_early_ || ferror(fp_) != 0; }
    // Whether the last line read ended with a newline (true before any line).
    bool last_had_newline() const { return last_newline_; }

private:
    FILE *fp_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    bool last_newline_ = true;
    bool stopped_early_ = false;
};

// Owns a stdio stream and closes it on every path.
struct FileCloser {
    void operator()(FILE *fp) const { if (fp) fclose(fp); }
};

// The blank characters of the settings grammar.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view strip_blanks(std::string_view s);
// Strips blanks, then one pair of enclosing double quotes.
std::string_view strip_value(std::string_view s);

// Writes the whole of data; false on a short write.
bool write_all(FILE *out, std::string_view data);
// The same on a descriptor, going on after partial writes and interruptions; false with
// errno set when a write fails or writes nothing.
bool write_all(int fd, std::string_view data);

// A temporary file beside a target ("TARGET.XXXXXX"): written through out(), sealed
// (flushed, given its owner, group and mode, synced and closed), then renamed over the
// target. Closed and removed on every path but a completed rename. rewrite_file and
// create_file are built on it; a caller that must replace several files together seals
// them all before the first rename, then syncs their directories.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool create(const char *target);
    FILE *out() const { return out_; }
    // owner: the owner and group to give, or null to keep the creator's.
    bool seal(const struct stat *owner, mode_t mode);
    bool rename_to(const char *target);
    // The temporary file's path.
    const char *name() const { return name_; }
    // Hands the sealed file over to someone who renames it later: it is no longer
    // removed on leaving the scope.
    void keep() { renamed_ = true; }

private:
    char name_[4096];
    FILE *out_ = nullptr;
    bool created_ = false;
    bool renamed_ = false;
};

// Syncs the directory that holds path, so that a rename in it survives a power loss.
bool sync_directory_of(const char *path);

// Rewrites the open target through a temporary file beside it, which is flushed, given
// the target's owner, group and mode, synced and renamed over it; then the directory is
// synced.
//  - per_line gets each line (with its newline) and writes what should stand for it;
//  - finish runs after the last line (may append); it is told whether the file ended
//    with a newline.
// Either callback returns false after setting the error code. A read error sets
// read_error_code; an allocation failure inside a callback sets ERR_OUT_OF_MEMORY.
// Returns 0, or -1 with the temporary file removed and the target untouched (unless
// only the directory sync after the rename failed). The caller keeps ownership of in.
int rewrite_file(const char *path, FILE *in,
                 const std::function<bool(std::string_view line, FILE *out)> &per_line,
                 const std::function<bool(FILE *out, bool ended_with_newline)> &finish,
                 int read_error_code);

// Creates path the same way: write puts the whole content into the temporary file, which
// gets mode (whatever the umask) and the process's owner and group. A crash never
// leaves an empty or partial file at path. Returns 0 or -1, as rewrite_file.
int create_file(const char *path, const std::function<bool(FILE *out)> &write, mode_t mode = 0644);

}  // namespace tavo
