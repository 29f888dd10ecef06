// Opening, checking and rebuilding a database set. A rebuild fills a complete new set
// beside the live one and renames its files over the live ones; processes that still
// hold the old files learn it from the deprecated flag and from the path no longer
// naming their file.
#include "sdk/accounts/bdb_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/accounts/db_result.hpp"
#include "sdk/core/file_transaction.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace tavo::bdb {

using accounts::OpenFailure;

namespace {

// An empty B-tree file is smaller than this: a shorter mirror was cut short.
constexpr off_t kMinDbSize = 8192;

int stat_failed(const char *path, int e)
{
    switch (e) {
    case ENOENT: TLIB_ERR(ERR_NOT_PRESENT); break;
    case ENOMEM: TLIB_ERR(ERR_OUT_OF_MEMORY); break;
    case EACCES: TLIB_ERR(ERR_ACCESS_DENIED); break;
    default: TLIB_ERR(ERR_STAT_FAILED);
    }
    TLIB_LOG(LOG_ERR, "stat(%s) failed. (errno=%s)", path, strerror(e));
    return -1;
}

// A private directory beside the live files for one rebuild: no other process can
// plant a file in it, and two rebuilders never share one. Removed with what is left in
// it unless its files were all moved out.
class BuildDir {
public:
    explicit BuildDir(const SetLayout &layout) : layout_(layout) {}
    ~BuildDir()
    {
        if (path_.empty())
            return;
        for (const MirrorFile &f : layout_.files)
            unlink((path_ + "/" + f.suffix).c_str());
        rmdir(path_.c_str());
    }
    BuildDir(const BuildDir &) = delete;
    BuildDir &operator=(const BuildDir &) = delete;

    bool make(const std::string &live_base)
    {
        std::string tmpl = live_base + ".tmp.XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            TLIB_LOG(LOG_ERR, "mkdtemp(%s) failed. errno=%d/%m", tmpl.c_str(), errno);
            TLIB_ERR(ERR_OPEN_FAILED);
            return false;
        }
        path_ = tmpl;
        return true;
    }
    // The base path that the set's suffixes follow inside the directory.
    std::string base() const { return path_ + "/"; }

private:
    const SetLayout &layout_;
    std::string path_;
};

// Builds a complete new set in dir. The text files' stamps are taken before they are
// read, so that an edit made while building makes the next check rebuild.
int build_new(const SetLayout &layout, const BuildDir &dir)
{
    std::vector<timespec> stamps(layout.files.size());
    for (size_t i = 0; i < layout.files.size(); ++i)
        if (text_stamp(layout.files[i], stamps[i]) != 0)
            return -1;
    Set fresh;
    if (open_files(layout, dir.base(), fresh, true) != 0 || layout.build(fresh) != 0)
        return -1;
    for (size_t i = 0; i < layout.files.size(); ++i)
        if (stamp_set(fresh.at(i), stamps[i]) != 0)
            return -1;
    return fresh.close();
}

// Whether the live set needs a rebuild (1), only a reopen (2), neither (0), or the check
// failed (-1: a text file cannot be examined).
int judge(const SetLayout &layout, const std::string &base, const Set &set)
{
    bool reopen = false;
    for (size_t i = 0; i < layout.files.size(); ++i) {
        const std::string path = base + layout.files[i].suffix;
        struct stat st, held;
        if (stat(path.c_str(), &st) != 0) {
            TLIB_LOG(LOG_ERR, "stat(%s) failed, so rebuild db. (errno=%s)", path.c_str(), strerror(errno));
            return 1;
        }
        if (st.st_size < kMinDbSize) {
            TLIB_LOG(LOG_ERR, "%s is %lld bytes, so rebuild db.", path.c_str(), static_cast<long long>(st.st_size));
            return 1;
        }
        // Another process may have written the flag after this process cached the page
        // that holds it: a path that names another file tells the same for certain.
        if (fstat(descriptor(set.at(i)), &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
            reopen = true;
            continue;
        }
        // A mirror is only a copy of the text files: one whose flag is missing (a build
        // that never finished) or unreadable is made anew.
        const int deprecated = TAVOBDbDeprecatedGet(set.at(i));
        if (deprecated < 0) {
            TLIB_LOG(LOG_ERR, "%s: no deprecated flag, so rebuild db. tavoerr=0x%04X", path.c_str(), TLIBErrGet());
            return 1;
        }
        reopen = reopen || deprecated == 1;
    }
    if (reopen)
        return 2;
    // The set's check order first, then the files it leaves out (a rebuild that stopped
    // between renames can leave any of them behind).
    std::vector<size_t> order(layout.check_order.begin(), layout.check_order.end());
    for (size_t i = 0; i < layout.files.size(); ++i)
        if (std::find(order.begin(), order.end(), i) == order.end())
            order.push_back(i);
    for (size_t i : order) {
        timespec stamp;
        if (text_stamp(layout.files[i], stamp) != 0)
            return -1;
        if (stamp_differs(set.at(i), stamp) != 0)
            return 1;  // changed, or the stamp cannot be read
    }
    return 0;
}

// A file as stat shows it, or missing: any change of it (replaced, written, cut,
// chmod) changes one of these.
struct FileState {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileState &o) const
    {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool take_state(const std::string &path, FileState &out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    out = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

// The files whose states tell that a set and what it mirrors are unchanged: each mirror
// file (in the layout's order, so [i] is file i), each text file once, and the folder of
// the file transactions' commit records.
// Resolved once per process (the system root is read once).
const std::vector<std::string> &state_paths(const SetLayout &layout)
{
    static std::map<const SetLayout *, std::vector<std::string>> resolved;
    if (const auto it = resolved.find(&layout); it != resolved.end())
        return it->second;
    std::vector<std::string> paths;
    const std::string base = tavo::sys_path(layout.base);
    std::vector<const char *> texts;
    for (const MirrorFile &f : layout.files) {
        paths.push_back(base + f.suffix);
        if (std::none_of(texts.begin(), texts.end(), [&](const char *t) { return strcmp(t, f.text) == 0; }))
            texts.push_back(f.text);
    }
    for (const char *t : texts)
        paths.push_back(tavo::sys_path(t));
    paths.push_back(tavo::sys_path(kFileTransactionDir));
    return resolved.emplace(&layout, std::move(paths)).first->second;
}

// The state of each of the set's state_paths (one stat each). False when one cannot be
// examined.
bool take_states(const SetLayout &layout, std::vector<FileState> &out)
{
    const std::vector<std::string> &paths = state_paths(layout);
    out.assign(paths.size(), FileState{});
    for (size_t i = 0; i < paths.size(); ++i)
        if (!take_state(paths[i], out[i]))
            return false;
    return true;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether every time is older than the clock that stamps files: a change made from now
// on gets a later time, so equal states mean unchanged files (a change within the same
// clock tick could leave the times as they are).
bool settled(const std::vector<FileState> &states)
{
    timespec now;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        return false;
    return std::all_of(states.begin(), states.end(), [&](const FileState &s) {
        return !s.present || (before(s.mtime, now) && before(s.ctime, now));
    });
}

// What this process knows of a set that a check found current: the state of its files
// then, and the records that gets read from them since (null until a get read them).
struct Known {
    unsigned long id = 0;
    unsigned long writes = 0;  // bdb::writes() then: a write of this process forgets it
    std::vector<FileState> states;
    std::vector<std::shared_ptr<const Records>> records;
};

std::map<const SetLayout *, Known> &known_sets()
{
    static std::map<const SetLayout *, Known> sets;
    return sets;
}

unsigned long g_next_known_id = 0;

void remember(const SetLayout &layout, std::vector<FileState> &&states)
{
    Known &k = known_sets()[&layout];
    k.id = ++g_next_known_id;
    k.writes = writes();
    k.states = std::move(states);
    k.records.assign(layout.files.size(), nullptr);
}

const Known *known_current(const SetLayout &layout, const std::vector<FileState> &states)
{
    const auto it = known_sets().find(&layout);
    if (it == known_sets().end() || it->second.writes != writes() || it->second.states != states)
        return nullptr;
    return &it->second;
}

}  // namespace

int rebuild(const SetLayout &layout, const std::string &base, Set &set)
{
    BuildDir dir(layout);
    if (!dir.make(base) || build_new(layout, dir) != 0)
        return -1;
    const MirrorFile &first = layout.files[0];
    const std::string live_first = base + first.suffix;
    // The old first file takes the deprecated flag for processes that still hold it. A
    // damaged one may not open: it is replaced all the same (holders also see that the
    // path names another file).
    Handle old;
    if (access(live_first.c_str(), F_OK) == 0) {
        old.reset(open(live_first.c_str(), O_RDWR, first.kind, first.mode));
        if (!old)
            TLIB_LOG(LOG_ERR, "%s Error, TLIBError=(0x%04X)", layout.old_open_call, TLIBErrGet());
    }
    for (const MirrorFile &f : layout.files) {
        const std::string from = dir.base() + f.suffix, to = base + f.suffix;
        if (rename(from.c_str(), to.c_str()) != 0) {
            const int e = errno;
            TLIB_LOG(LOG_ERR, "rename(%s, %s) = (%d)/%m", from.c_str(), to.c_str(), e);
            TLIB_ERR(e == EACCES ? ERR_ACCESS_DENIED : ERR_RENAME_FAILED);
            return -1;
        }
    }
    if (old && TAVOBDbDeprecatedSet(old.get(), 1) != 0)
        TLIB_LOG(LOG_ERR, "deprecated flag of %s not stored. tavoerr=0x%04X", live_first.c_str(), TLIBErrGet());
    old.reset();
    // The caller's files have just been replaced and are dropped below: a damaged one
    // that takes no flag changes nothing.
    for (size_t i = 0; !set.empty() && i < layout.files.size(); ++i)
        if (TAVOBDbDeprecatedSet(set.at(i), 1) != 0)
            TLIB_LOG(LOG_NOTICE, "deprecated flag not stored in a replaced file. tavoerr=0x%04X", TLIBErrGet());
    return open_files(layout, base, set, false) == 0 ? 0 : -1;
}

int Set::close()
{
    // Records read by gets of a set opened from what was known are kept for the next
    // open (files changed meanwhile show in their states, and the records go unused).
    if (known_layout_) {
        const auto it = known_sets().find(known_layout_);
        if (it != known_sets().end() && it->second.id == known_id_ && it->second.writes == writes()) {
            const int saved = TLIBErrGet();
            for (size_t i = 0; i < dbs_.size() && i < it->second.records.size(); ++i) {
                TAVOBDB *h = dbs_[i].get();
                if (is_open(h) && was_read(h) && !has_records(h))
                    it->second.records[i] = load_records(h);
            }
            // Setting the error state records a backtrace: only a failed load changed it.
            if (TLIBErrGet() != saved)
                TLIBErrSet(saved);
        }
        known_layout_ = nullptr;
        known_id_ = 0;
    }
    int rc = 0;
    // The first file last: its stamp waits for the others to close cleanly, which puts
    // their records and stamps on the disk.
    for (size_t i = dbs_.size(); i-- > 1;)
        if (dbs_[i] && TAVOBDbClose(dbs_[i].release()) != 0)
            rc = -1;
    if (!dbs_.empty()) {
        if (first_stamp_ && rc == 0 && settle_first() != 0)
            rc = -1;
        if (dbs_[0] && TAVOBDbClose(dbs_[0].release()) != 0)
            rc = -1;
    }
    dbs_.clear();
    changed_ = false;
    first_stamp_.reset();
    return rc;
}

// The first file's records are synced before its stamp is written: written together, a
// power cut could keep the stamp and lose a record, and a torn file would pass for current.
int Set::settle_first()
{
    TAVOBDB *first = dbs_[0].get();
    if (bdb::sync(first) != 0 || stamp_set(first, *first_stamp_) != 0) {
        TLIB_LOG(LOG_ERR, "the set's stamp is not stored, rebuilt at the next open. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    return 0;
}

int Set::begin_change()
{
    if (changed_)
        return 0;
    if (dbs_.empty()) {  // abandoned by a failed edit
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // One forgotten stamp is enough: a check rebuilds the whole set when any differs.
    first_stamp_.reset();
    if (stamp_forget(dbs_[0].get()) != 0)
        return -1;
    changed_ = true;
    return 0;
}

int open_files(const SetLayout &layout, const std::string &base, Set &set, bool create)
{
    set.close();
    try {
        for (const MirrorFile &f : layout.files) {
            const std::string path = base + f.suffix;
            Handle h(open(path.c_str(), create ? O_RDWR | O_CREAT : O_RDWR, f.kind, f.mode));
            if (!h || (create && TAVOBDbDeprecatedSet(h.get(), 0) != 0)) {
                const OpenFailure why = h ? OpenFailure::kOther : accounts::open_failure();
                // A missing live file is no failure: the set is made anew.
                if (create || why != OpenFailure::kMissing)
                    TLIB_LOG(LOG_ERR, "TAVOBDbOpen [%s] failed. tavoerr=0x%04X", path.c_str(), TLIBErrGet());
                set.close();
                return why == OpenFailure::kOther ? -1 : 1;
            }
            set.dbs_.push_back(std::move(h));
        }
    } catch (const std::bad_alloc &) {
        set.close();
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return 0;
}

int open_or_build(const SetLayout &layout, const std::string &base, Set &set)
{
    const int opened = open_files(layout, base, set, false);
    if (opened <= 0)
        return opened;
    return rebuild(layout, base, set) == 0 ? 1 : -1;
}

int open_for_use(const SetLayout &layout, Set &set)
{
    return tlib_guarded([&] {
        const std::string base = tavo::sys_path(layout.base);
        // Opened from what this process knew of the set when its files kept their
        // state: lazy handles that open their files at first use. A transaction left
        // behind since would have changed the folder of commit records, one of the files
        // whose state is compared.
        const auto open_known = [&](const std::vector<FileState> &states) {
            const Known *k = known_current(layout, states);
            if (!k)
                return false;
            for (size_t i = 0; i < layout.files.size(); ++i) {
                const MirrorFile &f = layout.files[i];
                Handle h(open_lazy(state_paths(layout)[i].c_str(), f.kind, f.mode, k->records[i]));
                if (!h) {
                    set.close();
                    return false;
                }
                set.dbs_.push_back(std::move(h));
            }
            set.known_layout_ = &layout;
            set.known_id_ = k->id;
            return true;
        };
        std::vector<FileState> states;
        if (set.empty() && take_states(layout, states) && open_known(states))
            return 0;
        if (complete_file_transactions() != 0)
            return -1;
        const bool seen = set.empty() && take_states(layout, states);
        // A missing or damaged mirror is made anew; any other failure to open stands.
        auto made_anew = [&](int opened) { return opened > 0 ? rebuild(layout, base, set) : opened; };
        if (set.empty()) {
            if (const int opened = open_files(layout, base, set, false); opened != 0)
                return made_anew(opened);
        }
        switch (judge(layout, base, set)) {
        case 0:
            // Found current, with the files as they were before the check.
            if (seen && settled(states))
                remember(layout, std::move(states));
            return 0;
        case 1: return rebuild(layout, base, set);
        case 2: return made_anew(open_files(layout, base, set, false));
        default: return -1;
        }
    });
}

int store_stamps(const SetLayout &layout, Set &set)
{
    timespec first;
    if (set.empty() || text_stamp(layout.files[0], first) != 0)
        return -1;
    for (size_t i = 1; i < layout.files.size(); ++i) {
        timespec stamp;
        if (text_stamp(layout.files[i], stamp) != 0 || stamp_set(set.at(i), stamp) != 0)
            return -1;
    }
    set.first_stamp_ = first;
    set.changed_ = false;
    return 0;
}

int text_stamp(const MirrorFile &file, timespec &stamp)
{
    const std::string path = tavo::sys_path(file.text);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        stamp = st.st_mtim;
        return 0;
    }
    if (errno != ENOENT || !file.may_be_missing)
        return stat_failed(path.c_str(), errno);
    stamp = {0, -1};  // no file has this time
    return 0;
}

}  // namespace tavo::bdb
