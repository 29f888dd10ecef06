// The package check: signature, listed files, files the run uses.
#include "updater/package_check.h"
#include "updater/package_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sdk/core/open_regular.hpp"
#include "sdk/core/sys_path.hpp"
#include "updater/flash/part_map.h"
#include "updater/package_crypto.hpp"
#include "updater/package_manifest.hpp"
#include "updater/updater.h"
#include "updater/updt_log.hpp"

namespace tavo::package {

namespace {

constexpr size_t kMaxKeyFiles = 64;

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Read read_small_file(const std::string &path, size_t max, std::string &out, std::string &error)
{
    OwnedFd fd(open_package_file(path, error));
    if (fd.get() < 0)
        return errno == ENOENT ? Read::missing : Read::failed;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot be read: ") + strerror(errno);
            return Read::failed;
        }
        if (n == 0)
            return Read::ok;
        if (out.size() + static_cast<size_t>(n) > max) {
            error = "is longer than " + std::to_string(max) + " bytes";
            return Read::failed;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

namespace {

struct TrustedKey {
    std::string name;
    PublicKey key;
};

// The keys of a directory (in name order) or of one file. A key file that cannot be
// used is reported and left out: it can vouch for nothing.
std::vector<TrustedKey> load_keys(const std::string &source, std::vector<Finding> &findings)
{
    std::vector<std::string> paths;
    if (std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(source.c_str()), closedir); dir) {
        std::vector<std::string> names;
        // The 64-bit reader: on a 32-bit process the plain one stops at entries whose
        // numbers do not fit 32 bits, which would look like a directory without keys.
        errno = 0;
        while (const struct dirent64 *d = readdir64(dir.get())) {
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
            errno = 0;
        }
        if (errno != 0)
            findings.push_back(
                {Subject::key, source, std::string("cannot be read to its end: ") + strerror(errno), Level::note});
        std::sort(names.begin(), names.end());
        if (names.size() > kMaxKeyFiles) {
            findings.push_back({Subject::key, source,
                                "holds more than " + std::to_string(kMaxKeyFiles) + " files: only the first " +
                                    std::to_string(kMaxKeyFiles) + " are read",
                                Level::note});
            names.resize(kMaxKeyFiles);
        }
        for (const std::string &n : names)
            paths.push_back(source + "/" + n);
    } else if (errno == ENOTDIR) {
        paths.push_back(source);
    } else if (errno != ENOENT) {
        findings.push_back({Subject::key, source, std::string("cannot be read: ") + strerror(errno), Level::note});
    }
    std::vector<TrustedKey> keys;
    for (const std::string &path : paths) {
        std::string text, error;
        PublicKey key;
        if (read_small_file(path, kMaxKeyFileBytes, text, error) == Read::ok && parse_public_key(text, key, error))
            keys.push_back({path, key});
        else
            findings.push_back({Subject::key, path, error, Level::note});
    }
    return keys;
}

// The signature against the trusted keys; sets the signer when one verifies.
void check_signature(const CheckRequest &req, const std::string &manifest, Verdict &v)
{
    std::string text, error;
    const Read r = read_small_file(req.dir + "/" + kSignatureFile, kMaxSignatureFileBytes, text, error);
    if (r == Read::missing) {
        v.findings.push_back({Subject::signature, kSignatureFile,
                              req.require_signature
                                  ? "is missing, and this system takes only signed packages"
                                  : "is missing: the files are checked against the manifest, its origin is not",
                              req.require_signature ? Level::refused : Level::note});
        return;
    }
    Signature sig;
    if (r != Read::ok || !parse_signature(text, sig, error)) {
        v.findings.push_back({Subject::signature, kSignatureFile, error, Level::refused});
        return;
    }
    const std::vector<TrustedKey> keys = load_keys(req.keys, v.findings);
    for (const TrustedKey &k : keys)
        if (verify(k.key, manifest, sig)) {
            v.signer = k.name;
            v.findings.push_back({Subject::signature, kSignatureFile, "OK (trusted key [" + k.name + "])", Level::ok});
            return;
        }
    v.findings.push_back({Subject::signature, kSignatureFile,
                          keys.empty() ? "cannot be verified: there is no usable trusted key in [" + req.keys + "]"
                                       : "verifies with none of the " + std::to_string(keys.size()) +
                                             " trusted keys in [" + req.keys + "]",
                          Level::refused});
}

// One listed file: a regular file of the package directory with the listed size and
// SHA-256, read in chunks.
std::string check_file(const std::string &dir, const Entry &e)
{
    std::string error;
    OwnedFd fd(open_package_file(dir + "/" + e.name, error));
    if (fd.get() < 0)
        return error;
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return std::string("cannot be read: ") + strerror(errno);
    if (static_cast<uint64_t>(st.st_size) != e.size)
        return "has " + std::to_string(st.st_size) + " bytes, the manifest says " + std::to_string(e.size);
    Digest sha256;
    uint64_t size = 0;
    if (!digest_stream(fd.get(), sha256, size, error))
        return error;
    if (size != e.size)
        return "changed while it was read";
    if (sha256 != e.sha256)
        return "does not match its SHA-256 in the manifest";
    return "OK";
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

int open_package_file(const std::string &path, std::string &error)
{
    const int fd = open_regular(path.c_str(), O_RDONLY);
    if (fd >= 0)
        return fd;
    const int err = errno;
    switch (err) {
    case ENOENT:
        error = "is missing";
        break;
    case ELOOP:
        error = "is a symbolic link, not a file of its own";
        break;
    case EINVAL:
        error = "is not a regular file";
        break;
    default:
        error = std::string("cannot be opened: ") + strerror(err);
    }
    errno = err;
    return -1;
}

Verdict check_package(const CheckRequest &req)
{
    Verdict v;
    std::string manifest, error;
    const Read r = read_small_file(req.dir + "/" + kManifestFile, kMaxManifestBytes, manifest, error);
    if (r == Read::missing) {
        v.accepted = !req.require_signature;
        v.findings.push_back({Subject::manifest, kManifestFile,
                              req.require_signature ? "is missing, and this system takes only signed packages"
                                                    : "is missing: the package files are not checked",
                              req.require_signature ? Level::refused : Level::note});
        return v;
    }
    v.has_manifest = true;
    std::vector<Entry> entries;
    if (r != Read::ok || !parse_manifest(manifest, entries, error)) {
        v.findings.push_back({Subject::manifest, kManifestFile, error, Level::refused});
        return v;
    }
    check_signature(req, manifest, v);
    for (const Entry &e : entries) {
        std::string text = check_file(req.dir, e);
        const Level level = text == "OK" ? Level::ok : Level::refused;
        v.findings.push_back({Subject::file, e.name, std::move(text), level});
        ++v.files_checked;
    }
    for (const std::string &name : req.run_files) {
        const bool listed =
            std::any_of(entries.begin(), entries.end(), [&](const Entry &e) { return e.name == name; });
        if (!listed && exists(req.dir + "/" + name))
            v.findings.push_back({Subject::file, name, "is not listed in the manifest", Level::refused});
    }
    v.accepted = std::none_of(v.findings.begin(), v.findings.end(),
                              [](const Finding &f) { return f.level == Level::refused; });
    return v;
}

bool describe_files(const std::string &dir, const std::vector<std::string> &names, std::vector<Entry> &out,
                    std::string &error)
{
    out.clear();
    for (const std::string &name : names) {
        Entry e;
        e.name = name;
        std::string why;
        OwnedFd fd(open_package_file(dir + "/" + name, why));
        if (fd.get() < 0 && errno == ENOENT)
            continue;
        if (fd.get() < 0 || !digest_stream(fd.get(), e.sha256, e.size, why)) {
            error = "[" + name + "] " + why;
            return false;
        }
        out.push_back(std::move(e));
    }
    return true;
}

std::vector<std::string> run_files()
{
    std::vector<std::string> files = {"VERSION"};
    for (int i = 0; i < gnPatchInfo; ++i)
        files.emplace_back(gPatchInfo[i].file);
    files.emplace_back("hda1.tgz");
    return files;
}

bool signature_required()
{
    char value[8] = "";
    const int rc = TLIBFileGetKeyValue(sys_path(tavo::files::kInfoDefaults).c_str(), "update_require_signature",
                                       value, sizeof value, 0);
    return rc < 0 || (rc > 0 && strcasecmp(value, "yes") == 0);
}

}  // namespace tavo::package

namespace {

using tavo::package::Finding;
using tavo::package::Subject;

const char *subject_text(Subject s)
{
    switch (s) {
    case Subject::manifest:
        return "package manifest";
    case Subject::signature:
        return "signature of the package manifest";
    case Subject::key:
        return "trusted key";
    case Subject::file:
        break;
    }
    return "package file";
}

// Logged under the name of the operation, which runs it.
constexpr const char *kOp = "UPDTCheckPackage";

int check_update_dir()
{
    namespace pkg = tavo::package;
    const pkg::CheckRequest request = {gszUpdateDir, pkg::run_files(), tavo::sys_path(pkg::kTrustedKeysDir),
                                       pkg::signature_required()};
    const pkg::Verdict v = pkg::check_package(request);
    for (const Finding &f : v.findings) {
        if (f.level == pkg::Level::ok)
            continue;
        // A key file the system cannot use is a fault of the system, even when the
        // package does not depend on it.
        const int priority = f.level == pkg::Level::refused || f.subject == Subject::key ? LOG_ERR : LOG_NOTICE;
        syslog(priority, "%s(%d): %s [%s] %s", kOp, __LINE__, subject_text(f.subject), f.name.c_str(),
               f.text.c_str());
    }
    if (!v.accepted)
        return UPDT_ERR_PATCH;
    if (v.has_manifest) {
        const std::string origin = v.signer.empty() ? "not signed" : "signed by trusted key [" + v.signer + "]";
        syslog(LOG_NOTICE, "%s(%d): package manifest [%s]: %zu files match, %s", kOp, __LINE__,
               pkg::kManifestFile, v.files_checked, origin.c_str());
    }
    return 0;
}

}  // namespace

extern "C" int UPDTCheckPackage(void)
{
    try {
        return check_update_dir();
    } catch (const std::bad_alloc &) {
        UPDT_ERR("out of memory while checking the package");
        return UPDT_ERR_PATCH;
    }
}
