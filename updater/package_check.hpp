// The package check as a list of findings, for the updater (which logs them) and for
// the verify mode of package_sign (which prints them).
#pragma once

#include <string>
#include <vector>

#include "updater/package_manifest.hpp"

namespace tavo::package {

// The trusted keys of the installed system (an appliance path): one PEM public key per
// file.
inline constexpr const char *kTrustedKeysDir = "/etc.defaults/update-keys";

enum class Subject { manifest, signature, key, file };

enum class Level {
    ok,       // as it should be
    note,     // worth saying, but no reason to refuse the package
    refused,  // the package is refused for it
};

struct Finding {
    Subject subject;
    std::string name;  // the file: in the package, or the key file
    std::string text;  // "OK...", or what is wrong with it
    Level level;
};

struct CheckRequest {
    std::string dir;                     // the package directory
    std::vector<std::string> run_files;  // files the run uses: each present one must be listed
    std::string keys;                    // a directory of trusted keys, or one key file
    bool require_signature = false;      // no manifest, or no signature, refuses the package
};

struct Verdict {
    bool accepted = false;
    bool has_manifest = false;
    std::string signer;  // the key whose signature verified, if any
    size_t files_checked = 0;
    std::vector<Finding> findings;
};

Verdict check_package(const CheckRequest &request);

// The manifest entries of those of names that exist in dir, in that order, each file
// read in chunks. False with the file and the reason in error.
bool describe_files(const std::string &dir, const std::vector<std::string> &names, std::vector<Entry> &out,
                    std::string &error);

enum class Read { ok, missing, failed };

// A small text of a package (or a key file) read whole through open_package_file;
// longer than max bytes fails. The reason in error when not ok.
Read read_small_file(const std::string &path, size_t max, std::string &out, std::string &error);

// Opens a file of a package (or a key file) for reading: a regular file of its own,
// never through a symbolic link. The descriptor, or -1 with errno set and the reason
// in error ("is missing", ...).
int open_package_file(const std::string &path, std::string &error);

// VERSION, the image files of the board's partition table and the library archive.
std::vector<std::string> run_files();

// The installed system's policy: "update_require_signature" of the factory settings
// is "yes". A settings file that cannot be read counts as requiring.
bool signature_required();

}  // namespace tavo::package
