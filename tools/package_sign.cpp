// package_sign: makes the manifest of an update package and signs it, or checks a
// package the way the updater will, without changing anything.
//   package_sign -k KEY DIR         DIR/MANIFEST and DIR/MANIFEST.sig, signed with KEY
//   package_sign -n DIR             DIR/MANIFEST only (an old signature is removed)
//   package_sign -c [-k KEYS] DIR   each file of DIR with OK or the reason
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "sdk/core/sys_path.hpp"
#include "updater/flash/part_map.h"
#include "updater/package_check.hpp"
#include "updater/package_manifest.hpp"
#include "updater/package_writer.hpp"

namespace {

namespace pkg = tavo::package;

int usage()
{
    fprintf(stderr,
            "usage: package_sign -k KEY DIR        write DIR/MANIFEST and DIR/MANIFEST.sig, signed with the\n"
            "                                      Ed25519 private key of the PEM file KEY\n"
            "       package_sign -n DIR            write DIR/MANIFEST only (an old signature is removed)\n"
            "       package_sign -c [-k KEYS] DIR  check DIR without changing it: each file with OK or the\n"
            "                                      reason; KEYS is a public key file or a directory of them\n"
            "                                      (default: the installed system's %s)\n",
            pkg::kTrustedKeysDir);
    return 2;
}

int make(const std::string &dir, const std::string &key_file)
{
    pkg::Seed seed;
    std::string text, error;
    if (!key_file.empty() && (pkg::read_small_file(key_file, pkg::kMaxKeyFileBytes, text, error) != pkg::Read::ok ||
                              !pkg::parse_private_key(text, seed, error))) {
        fprintf(stderr, "package_sign: key file [%s] %s\n", key_file.c_str(), error.c_str());
        return 1;
    }
    std::vector<pkg::Entry> entries;
    if (!pkg::describe_files(dir, pkg::run_files(), entries, error)) {
        fprintf(stderr, "package_sign: package file %s\n", error.c_str());
        return 1;
    }
    if (entries.empty()) {
        fprintf(stderr, "package_sign: [%s] holds no file of an update package\n", dir.c_str());
        return 1;
    }
    if (!pkg::write_manifest(dir, entries, key_file.empty() ? nullptr : &seed, error)) {
        fprintf(stderr, "package_sign: %s\n", error.c_str());
        return 1;
    }
    for (const pkg::Entry &e : entries)
        printf("%s %llu %s\n", pkg::hex(e.sha256.data(), e.sha256.size()).c_str(),
               static_cast<unsigned long long>(e.size), e.name.c_str());
    return 0;
}

int check(const std::string &dir, const std::string &keys)
{
    const pkg::Verdict v = pkg::check_package(
        {dir, pkg::run_files(), keys.empty() ? tavo::sys_path(pkg::kTrustedKeysDir) : keys, true});
    for (const pkg::Finding &f : v.findings)
        printf("%s: %s\n", f.name.c_str(), f.text.c_str());
    printf("package [%s]: %s\n", dir.c_str(), v.accepted ? "accepted" : "refused");
    return v.accepted ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool checking = false, unsigned_manifest = false;
    std::string key;
    int c;
    while ((c = getopt(argc, argv, "cnk:")) != -1) {
        switch (c) {
        case 'c':
            checking = true;
            break;
        case 'n':
            unsigned_manifest = true;
            break;
        case 'k':
            key = optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind + 1 != argc || (checking && unsigned_manifest) || (!checking && unsigned_manifest == !key.empty()))
        return usage();
    // Every image file either board class writes: the standard board's table holds them all.
    UPDTInitBoardTables(0);
    try {
        return checking ? check(argv[optind], key) : make(argv[optind], key);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "package_sign: out of memory\n");
        return 1;
    }
}
