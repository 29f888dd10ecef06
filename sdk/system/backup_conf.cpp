// Backup sets: one section per set in /etc/tavonetbkp.conf or /etc/tavolocalbkp.conf,
// keys written as "\t%s=\"%s\"\n".
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/line_io.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/sz_hash.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"

namespace {

// Each key is written as a tab, the key, '=' and the value in double quotes, on its own line. New
// files, added sections and replaced sections all use this one layout.
constexpr char kFormat[] = "\t%s=\"%s\"\n";
// Names are limited to 194 bytes. section_name rejects a header whose inner text is 195 bytes or
// more, and storable_name refuses the same names when writing, so every stored set can be read
// back.
constexpr size_t kNameSize = 195;
// The index in this table is the iDestType value, so "usb" is 1 and "esatabkp" is 4. Text not
// found here reads as -1.
constexpr const char *kDestTypes[] = {"internal", "usb", "esata", "usbbkp", "esatabkp"};

using HashPtr = std::unique_ptr<SZHASH, tavo::SzHashFree>;

// Only BACKUP_TYPE_NETBKP picks the network file; any other kind value uses the local file.
const char *file_of(int kind)
{
    return kind == BACKUP_TYPE_NETBKP ? tavo::files::kNetBackupConf : tavo::files::kLocalBackupConf;
}

// A missing key, or a null table, gives an empty string, so a successfully allocated record never
// holds a null text. The result is null only when strdup fails.
char *copy_of(const SZHASH *keys, const char *key)
{
    const char *v = keys ? SzTLIBSzHashGetValue(keys, key) : nullptr;
    return strdup(v ? v : "");
}

// The value goes through atoi, so a missing key gives fallback, while "abc" gives 0 and "12x"
// gives 12.
int int_of(const SZHASH *keys, const char *key, int fallback)
{
    const char *v = SzTLIBSzHashGetValue(keys, key);
    return v ? atoi(v) : fallback;
}

// Null fields are freed harmlessly, so a record left half filled by an allocator that ran out of
// memory can be passed here too.
void free_net(NetBkpConf *c)
{
    if (!c)
        return;
    for (char *s : {c->szName, c->szServer, c->szServerIP, c->szUser, c->szPassword, c->szLastTime, c->szModule,
                    c->szPassword2, c->szShares, c->szApps})
        free(s);
    free(c);
}

void free_local(LocalBkpConf *c)
{
    if (!c)
        return;
    for (char *s : {c->szName, c->szDestId, c->szDestShare, c->szShares, c->szApps, c->szLastTime, c->szLastResult})
        free(s);
    free(c);
}

// The set's name from its header line: the text between the brackets.
bool section_name(std::string_view line, std::string &name)
{
    // Trailing whitespace, including any line end the reader keeps, is trimmed before the brackets
    // are checked.
    while (!line.empty() && strchr(" \t\n\v\f\r", line.back()))
        line.remove_suffix(1);
    // Example: "[home]\n" trims to 6 bytes and its inner "home" is 4 bytes, under the limit. "[]"
    // passes this test but yields an empty name, which the return rejects.
    if (line.size() < 2 || line.front() != '[' || line.back() != ']' || line.size() - 2 >= kNameSize)
        return false;
    name.assign(line.substr(1, line.size() - 2));
    return !name.empty();
}

// Collects the records of one file while it is read. records owns the allocated records until
// get_all hands them to the caller's array, or frees them with free_all on failure.
struct Builder {
    int kind;
    // capacity is the header count from TAVOBackupConfSectionCount, an upper bound, because
    // headers whose name fails to parse add no record.
    int capacity;
    std::vector<void *> records;

    bool add(const std::string &name, const SZHASH *keys)
    {
        // More sets than counted headers fails the whole read rather than growing past the count.
        if (static_cast<int>(records.size()) >= capacity) {
            TLIB_LOG(LOG_ERR, "iCount [%zu] >= cBkpset [%d].", records.size(), capacity);
            return false;
        }
        // keys holds the key lines gathered since the set's header. The allocator strdups the
        // values, so the table can be cleared afterwards.
        void *rec = kind == BACKUP_TYPE_NETBKP ? static_cast<void *>(TAVONetBkpConfAlloc(name.c_str(), keys))
                                               : static_cast<void *>(TAVOLocalBkpConfAlloc(name.c_str(), keys));
        if (!rec) {
            TLIB_LOG(LOG_ERR, "%s() failed!! szCurSetName=[%s], idx=[%zu], errno=[0x%04X]",
                     kind == BACKUP_TYPE_NETBKP ? "TAVONetBkpConfAlloc" : "TAVOLocalBkpConfAlloc", name.c_str(),
                     records.size(), TLIBErrGet());
            return false;
        }
        records.push_back(rec);
        return true;
    }
    // Frees by the Builder's kind, the same test add used to allocate.
    void free_all()
    {
        for (void *r : records)
            kind == BACKUP_TYPE_NETBKP ? free_net(static_cast<NetBkpConf *>(r)) : free_local(static_cast<LocalBkpConf *>(r));
        records.clear();
    }
};

// Reads in two passes. The header count sizes the Builder, then one pass over the lines collects
// each set's keys into one reused table and turns them into a record when the next header, or the
// end of the file, closes the set.
int get_all(void ***out, int kind)
{
    const int count = TAVOBackupConfSectionCount(tavo::sys_path(file_of(kind)).c_str());
    if (count < 0) {
        TLIB_LOG(LOG_ERR, "TAVOBackupConfSectionCount() failed!! errno=[0x%04X]", TLIBErrGet());
        return -1;
    }
    // A missing file, or one without headers, gives 0, with *out left null by the caller.
    if (count == 0)
        return 0;
    HashPtr keys(TLIBSzHashAlloc(1024));
    if (!keys) {
        TLIB_LOG(LOG_ERR, "out of memory!!");
        return -1;
    }
    // The counting pass closed its own handle, so the file is opened a second time here.
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(tavo::sys_path(file_of(kind)).c_str(), "r"));
    if (!in) {
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    Builder b{kind, count, {}};
    std::string name;
    bool in_set = false;
    bool ok = true;
    tavo::LineReader reader(in.get());
    std::string_view line;
    while (ok && reader.next(line)) {
        // A header closes the previous set, if one is open, before the new name is parsed.
        if (TLIBFileIsSectionLine(line.data(), static_cast<int>(line.size()))) {
            if (in_set)
                ok = b.add(name, keys.get());
            // A header that fails to parse leaves in_set false, so the key lines under it are
            // skipped until the next good header.
            in_set = section_name(line, name);
            if (!in_set)
                TLIB_LOG(LOG_ERR, "Failed to parse section name[%.*s], errno=[0x%04X]", static_cast<int>(line.size()),
                         line.data(), TLIBErrGet());
            // Clearing on every header keeps one set's keys out of the next.
            TLIBSzHashClear(keys.get());
            continue;
        }
        if (!in_set)
            continue;
        // Blank lines are skipped quietly.
        const std::string_view text = tavo::strip_value(line);
        if (text.empty())
            continue;
        const size_t eq = text.find('=');
        // A line without '=', or with nothing before it, is logged and skipped, and the rest of
        // the set still loads. Example: "\tssh=\"1\"" gives the key "ssh".
        const std::string key(tavo::strip_value(text.substr(0, eq == std::string_view::npos ? 0 : eq)));
        if (eq == std::string_view::npos || key.empty()) {
            TLIB_LOG(LOG_ERR, "TLIBStrSepPair [%.*s] failed!! errno=[0x%04X]", static_cast<int>(text.size()),
                     text.data(), ERR_BAD_PARAMETERS);
            continue;
        }
        const std::string value(tavo::strip_value(text.substr(eq + 1)));
        // TLIBSzHashSetValue takes the table's address and may leave a different table there.
        // Ownership is released for the call and taken back on whatever table it leaves.
        PSZHASH raw = keys.release();
        const int set = TLIBSzHashSetValue(&raw, key.c_str(), value.c_str());
        keys.reset(raw);
        if (set < 0) {
            TLIB_LOG(LOG_ERR, "TLIBSzHashSetValue() failed. errno=[0x%04X]", TLIBErrGet());
            ok = false;
        }
    }
    // A read error fails the whole result, even when records were built.
    if (ok && reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        ok = false;
    }
    // The last set has no following header, so it is closed here.
    if (ok && in_set)
        ok = b.add(name, keys.get());
    // Headers were found but none named a set, which gives 0 as for an empty file.
    if (ok && b.records.empty())
        return 0;  // no header named a set
    // On any failure every record built so far is freed, and the caller sees -1 with *out still
    // null.
    void **array = ok ? static_cast<void **>(malloc(sizeof(void *) * b.records.size())) : nullptr;
    if (!array) {
        if (ok)
            TLIB_ERR(ERR_OUT_OF_MEMORY);
        b.free_all();
        return -1;
    }
    // The array is exactly as long as the returned count, which is the count TAVOBackupConfFreeAll
    // needs.
    for (size_t i = 0; i < b.records.size(); ++i)
        array[i] = b.records[i];
    *out = array;
    return static_cast<int>(b.records.size());
}

// Null values are stored as empty strings, matching what copy_of gives for a missing key.
bool put(HashPtr &hash, const char *key, const char *value)
{
    PSZHASH raw = hash.release();
    const int r = TLIBSzHashSetValue(&raw, key, value ? value : "");
    hash.reset(raw);
    return r >= 0;
}

// Example: -1 is stored as "-1", which int_of reads back as -1.
bool put_int(HashPtr &hash, const char *key, int value) { return put(hash, key, std::to_string(value).c_str()); }

// Whether the set file exists: 1, 0 when it is missing, -1.
int set_file_exists(const std::string &file, const char *path)
{
    struct stat st;
    // Any stat error other than a missing file fails the caller, instead of creating a file over
    // one that could not be checked.
    if (stat(file.c_str(), &st) == 0)
        return 1;
    if (errno == ENOENT)
        return 0;
    TLIB_LOG(LOG_ERR, "Failed to stat file [%s], errno=[%d/%m]", path, errno);
    TLIB_ERR(ERR_STAT_FAILED);
    return -1;
}

// Creates a missing set file holding the one set: private from the start, as it holds
// the server passwords, and whole, so a crash leaves no empty file. 0 or -1.
int create_set_file(const std::string &file, const char *path, const char *name, const SZHASH *hash)
{
    // The whole file is one section: the set's header followed by its keys, written in kFormat.
    auto write = [&](FILE *out) { return TLIBSzHashToFile(out, name, hash, kFormat) >= 0; };
    // The file gets mode 0600 when it is created, so it is never readable by others while
    // passwords are in it.
    if (tavo::create_file(file.c_str(), write, 0600) == 0)
        return 0;
    TLIB_LOG(LOG_ERR, "Failed to open file [%s], errno=[%d/%m]", path, errno);
    return -1;
}

// Whether a name is one the reader takes back whole: a header "[name]" that its buffer
// holds, that ends at its one closing bracket, on one line.
bool storable_name(const char *name)
{
    // Example: "weekly" passes. "a]b" fails because the reader would end the name at the first
    // ']', and a 195-byte name fails as too long for the reader.
    const size_t length = strlen(name);
    return length > 0 && length < kNameSize && !strpbrk(name, "]\n");
}

// Whether the set file has a section of that name: 1, 0, or -1.
int has_section(const std::string &file, const char *name)
{
    // A missing file has no sections, so it gives 0, not an error.
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(file.c_str(), "r"));
    if (!in) {
        if (errno == ENOENT)
            return 0;
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    tavo::LineReader reader(in.get());
    std::string_view line;
    // The result of TLIBFileMatchSection is compared with 1, so only that result counts as found.
    while (reader.next(line))
        if (TLIBFileMatchSection(line.data(), static_cast<int>(line.size()), name) == 1)
            return 1;
    if (reader.failed()) {
        TLIB_ERR(ERR_READ_FAILED);
        return -1;
    }
    return 0;
}

// Writes one set. It loads old's keys if that section exists and lets fill overwrite the keys the
// record knows. It then either rewrites old's section under the new name or adds a new section,
// creating the file when it is missing.
int set_one(const char *path, const char *old, const char *name, const std::function<bool(HashPtr &)> &fill)
{
    // The name is checked before any file is touched.
    if (!storable_name(name)) {
        TLIB_LOG(LOG_ERR, "Bad backup set name of %zu bytes: 1 to %zu, without ']' or a line end", strlen(name),
                 kNameSize - 1);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    HashPtr hash(TLIBSzHashAlloc(1024));
    if (!hash) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const std::string file = tavo::sys_path(path);
    bool replace = false;
    // Loading old's section before fill runs is what keeps keys the record does not know. A null
    // or empty old, or one that names no section, leaves the table empty and makes a new set.
    if (old && *old) {
        PSZHASH raw = hash.release();
        const int got = TLIBFileGetSection(file.c_str(), old, &raw);
        hash.reset(raw);
        if (got < 0)
            return -1;
        replace = got > 0;
    }
    // When fill fails, nothing is written and the file is untouched.
    if (!fill(hash))
        return -1;
    // A set renamed onto another set's name would make two sets of one name: refused
    // as a new set of that name is.
    if (replace && strcmp(old, name) != 0) {
        // Example: renaming "daily" to "weekly" while "weekly" exists returns -1 and leaves both
        // sets as they were. Keeping the same name skips this check.
        const int taken = has_section(file, name);
        if (taken != 0) {
            if (taken > 0) {
                TLIB_LOG(LOG_ERR, "ErrTLIBFileSetSection() failed!! szFile=[%s], old_section=[%s], new_section=[%s], "
                                  "a set of that name exists",
                         path, old, name);
                TLIB_ERR(ERR_BAD_PARAMETERS);
            }
            // When has_section returns -1, it has already set the error.
            return -1;
        }
    }
    if (replace) {
        // Replaces old's section in place with the new name and the table.
        if (ErrTLIBFileSetSection(file.c_str(), old, name, hash.get(), kFormat) < 0) {
            TLIB_LOG(LOG_ERR,
                     "ErrTLIBFileSetSection() failed!! szFile=[%s], old_section=[%s], new_section=[%s], errno=[0x%04X]",
                     path, old, name, TLIBErrGet());
            return -1;
        }
        return 0;
    }
    // Reached only for a new set. A missing file is created holding this one set; an existing file
    // gets the section appended.
    const int exists = set_file_exists(file, path);
    if (exists <= 0)
        return exists == 0 ? create_set_file(file, path, name, hash.get()) : -1;
    const int added = ErrTLIBFileAddSection(file.c_str(), name, hash.get(), kFormat);
    // ErrTLIBFileAddSection gives 1 on success; 0 is taken to mean a set of that name is already
    // there.
    if (added != 1) {
        if (added == 0)
            TLIB_ERR(ERR_BAD_PARAMETERS);  // a set of that name exists
        TLIB_LOG(LOG_ERR, "ErrTLIBFileAddSection() failed!! szFile=[%s], section=[%s], errno=[0x%04X]", path, name,
                 TLIBErrGet());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Counts header lines as TLIBFileIsSectionLine judges them, which includes headers that
// section_name later rejects.
int TAVOBackupConfSectionCount(const char *path)
{
    if (!path) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::unique_ptr<FILE, tavo::FileCloser> in(fopen(path, "r"));
    if (!in) {
        // A missing file counts as no sets rather than as an error.
        if (errno == ENOENT)
            return 0;
        TLIB_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return tlib_guarded(
        [&] {
            int count = 0;
            tavo::LineReader reader(in.get());
            std::string_view line;
            while (reader.next(line))
                count += TLIBFileIsSectionLine(line.data(), static_cast<int>(line.size()));
            if (reader.failed()) {
                TLIB_ERR(ERR_READ_FAILED);
                return -1;
            }
            return count;
        },
        -1);
}

// *out is nulled first, so it is null on every return except a positive count.
int TAVOBackupConfGetAll(void ***out, int kind)
{
    if (!out) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *out = nullptr;
    return tlib_guarded([&] { return get_all(out, kind); });
}

NetBkpConf *TAVONetBkpConfAlloc(const char *name, const SZHASH *keys)
{
    // keys must be non-null even for a set with no keys; an empty table gives every default.
    if (!name || !*name || !keys) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    auto *c = static_cast<NetBkpConf *>(calloc(1, sizeof(NetBkpConf)));
    if (!c) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Missing keys default to -1 for the last status, 1 for the server type and 0 for the other
    // integers.
    c->iLastStatus = int_of(keys, "last_bkp_status", -1);
    c->iSsh = int_of(keys, "ssh", 0);
    c->iBlockBkp = int_of(keys, "blockbkp", 0);
    c->iIncrBkp = int_of(keys, "incrbkp", 0);
    c->iServerType = int_of(keys, "server_type", 1);
    c->szName = strdup(name);
    c->szServer = copy_of(keys, "bkp_server");
    c->szServerIP = copy_of(keys, "bkp_ip");
    c->szUser = copy_of(keys, "bkp_auth_user");
    c->szPassword = copy_of(keys, "server_pass");
    c->szLastTime = copy_of(keys, "last_bkp_time");
    c->szModule = copy_of(keys, "bkp_module");
    c->szPassword2 = copy_of(keys, "server_pass2");
    c->szShares = copy_of(keys, "bkp_shares");
    c->szApps = copy_of(keys, "bkp_apps");
    // The texts are checked only after every copy has been tried. One failed strdup frees the
    // others and the record.
    for (char *s : {c->szName, c->szServer, c->szServerIP, c->szUser, c->szPassword, c->szLastTime, c->szModule,
                    c->szPassword2, c->szShares, c->szApps}) {
        if (!s) {
            free_net(c);
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    return c;
}

LocalBkpConf *TAVOLocalBkpConfAlloc(const char *name, const SZHASH *keys)
{
    if (!name || !*name || !keys) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    auto *c = static_cast<LocalBkpConf *>(calloc(1, sizeof(LocalBkpConf)));
    if (!c) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const char *type = SzTLIBSzHashGetValue(keys, "dest_type");
    c->iDestType = -1;
    // dest_type is matched exactly and case-sensitively against the table; a missing or unknown
    // value keeps -1.
    for (int i = 0; type && i < 5; ++i)
        if (strcmp(type, kDestTypes[i]) == 0)
            c->iDestType = i;
    c->iIncrBkp = int_of(keys, "incrbkp", 0);
    c->szName = strdup(name);
    c->szDestId = copy_of(keys, "dest_id");
    c->szDestShare = copy_of(keys, "dest_share");
    c->szShares = copy_of(keys, "bkp_shares");
    c->szApps = copy_of(keys, "bkp_apps");
    c->szLastTime = copy_of(keys, "last_bkp_time");
    c->szLastResult = copy_of(keys, "last_bkp_result");
    for (char *s : {c->szName, c->szDestId, c->szDestShare, c->szShares, c->szApps, c->szLastTime, c->szLastResult}) {
        if (!s) {
            free_local(c);
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    return c;
}

int TAVONetBkpConfSetOne(const char *old, const NetBkpConf *c)
{
    // Null text fields other than the name are stored as empty strings by put.
    if (!c || !c->szName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Integers are stored whole: one character would turn -1 into 0 and 10 into 1.
    auto fill = [&](HashPtr &h) {
        return put_int(h, "last_bkp_status", c->iLastStatus) && put_int(h, "ssh", c->iSsh) &&
               put_int(h, "blockbkp", c->iBlockBkp) && put_int(h, "incrbkp", c->iIncrBkp) &&
               put_int(h, "server_type", c->iServerType) && put(h, "bkp_server", c->szServer) &&
               put(h, "bkp_ip", c->szServerIP) && put(h, "bkp_auth_user", c->szUser) &&
               put(h, "server_pass", c->szPassword) && put(h, "last_bkp_time", c->szLastTime) &&
               put(h, "bkp_module", c->szModule) && put(h, "server_pass2", c->szPassword2) &&
               put(h, "bkp_shares", c->szShares) && put(h, "bkp_apps", c->szApps);
    };
    // The record's name is the section that is written and, when old differs, the rename target.
    return tlib_guarded([&] { return set_one(tavo::files::kNetBackupConf, old, c->szName, fill); });
}

int TAVOLocalBkpConfSetOne(const char *old, const LocalBkpConf *c)
{
    if (!c || !c->szName) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    auto fill = [&](HashPtr &h) {
        // A destination type outside 0 to 4 is stored as an empty string, which reads back as -1.
        const char *type = c->iDestType >= 0 && c->iDestType < 5 ? kDestTypes[c->iDestType] : "";
        return put(h, "dest_type", type) && put_int(h, "incrbkp", c->iIncrBkp) &&
               put(h, "dest_id", c->szDestId) && put(h, "dest_share", c->szDestShare) &&
               put(h, "bkp_shares", c->szShares) && put(h, "bkp_apps", c->szApps) &&
               put(h, "last_bkp_time", c->szLastTime) && put(h, "last_bkp_result", c->szLastResult);
    };
    return tlib_guarded([&] { return set_one(tavo::files::kLocalBackupConf, old, c->szName, fill); });
}

void TAVOBackupConfFreeAll(void **array, int count, int kind)
{
    // A null array, or a count below 1, frees nothing. count must be the value
    // TAVOBackupConfGetAll returned, and kind the one it was called with.
    if (!array || count < 1)
        return;
    // As TAVOBackupConfGetAll made them: every kind but the network one is local.
    for (int i = 0; i < count; ++i)
        kind == BACKUP_TYPE_NETBKP ? free_net(static_cast<NetBkpConf *>(array[i]))
                                   : free_local(static_cast<LocalBkpConf *>(array[i]));
    free(array);
}

}  // extern "C"
