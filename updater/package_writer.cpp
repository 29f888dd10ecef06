// The manifest and its signature, replaced together through temporary files.
#include "updater/package_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sdk/core/line_io.hpp"
#include "updater/package_crypto.hpp"

namespace tavo::package {

namespace {

// Each step runs only if the one before succeeded: create a temporary file for target, write all
// of text to it, then seal it with mode 0644.
bool seal(TempFile &tmp, const std::string &target, std::string_view text)
{
    return tmp.create(target.c_str()) && write_all(tmp.out(), text) && tmp.seal(nullptr, 0644);
}

}  // namespace

bool write_manifest(const std::string &dir, const std::vector<Entry> &entries, const Seed *seed,
                    std::string &error)
{
    const std::string manifest = format_manifest(entries);
    const std::string manifest_path = dir + "/" + kManifestFile, sig_path = dir + "/" + kSignatureFile;
    TempFile manifest_tmp, sig_tmp;
    // The signature covers the exact manifest text just written. Both temporary files are complete
    // before any rename, so a failure here leaves the existing files as they were. errno still
    // holds the failing call's error.
    if (!seal(manifest_tmp, manifest_path, manifest) ||
        (seed && !seal(sig_tmp, sig_path, format_signature(sign(*seed, manifest))))) {
        error = std::string("cannot write the new manifest files in [") + dir + "]: " + strerror(errno);
        return false;
    }
    // The manifest is renamed first, then the signature. Without a seed, the old signature is
    // unlinked instead, and ENOENT means there was none. The directory sync comes last so that
    // both renames persist.
    if (!manifest_tmp.rename_to(manifest_path.c_str()) ||
        (seed ? !sig_tmp.rename_to(sig_path.c_str()) : unlink(sig_path.c_str()) != 0 && errno != ENOENT) ||
        !sync_directory_of(manifest_path.c_str())) {
        error = std::string("cannot put the new manifest files in place in [") + dir + "]: " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tavo::package
