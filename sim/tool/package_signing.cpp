// The simulator's test key, the packages signed with it and the appliances that trust
// it. The private half belongs to the simulator only: the product has no key of its
// own, and an appliance trusts just the public keys installed in it.
#include "sim/tool/package_signing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.h"
#include "sim/tool/command.hpp"
#include "updater/flash/part_map.h"
#include "updater/package_check.hpp"
#include "updater/package_crypto.hpp"
#include "updater/package_writer.hpp"

namespace tavo::sim::tool {

namespace {

namespace pkg = tavo::package;

constexpr pkg::Seed kTestKey = {0x92, 0xe7, 0x59, 0x60, 0xdb, 0x38, 0xc4, 0x49, 0xcc, 0xf0, 0x7d,
                                0x9d, 0x16, 0x94, 0xeb, 0x09, 0x8a, 0x19, 0x6a, 0xfa, 0xc0, 0xed,
                                0xfe, 0xa0, 0xcc, 0x22, 0x11, 0x0b, 0xa9, 0x3f, 0x71, 0xd1};
constexpr const char *kTestKeyFile = "/tavosim-test.pem";

bool remove_if_present(const std::string &path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    perror(path.c_str());
    return false;
}

bool make_trust(CreateContext &ctx)
{
    if (!write_file(ctx.path(pkg::kTrustedKeysDir) + kTestKeyFile,
                    pkg::format_public_key(pkg::public_key_of(kTestKey))))
        return false;
    if (ctx.has("signature-optional"))
        return true;
    const std::string defaults = ctx.path(tavo::files::kInfoDefaults);
    if (TLIBFileSetKeyValue(defaults.c_str(), "update_require_signature", "yes", "%s=\"%s\"\n") < 1) {
        fprintf(stderr, "tavosim create: cannot write %s\n", defaults.c_str());
        return false;
    }
    return true;
}

int sign_command(const std::vector<std::string> &args)
{
    const bool unsigned_only = args.size() == 2 && args[1] == "--unsigned";
    if (args.empty() || args[0].empty() || args[0][0] == '-' || (args.size() == 2 && !unsigned_only) ||
        args.size() > 2) {
        fprintf(stderr, "usage: tavosim sign DIR [--unsigned]\n");
        return 2;
    }
    return seal_package(args[0], unsigned_only ? Manifest::unsigned_only : Manifest::signed_by_test_key) ? 0 : 1;
}

// After the settings files are complete (base, storage and build-forms steps).
const CreateStepRegistrar step{
    {"update-keys",
     50,
     {{"signature-optional", false, "",
       "take packages without a manifest and signature (no update_require_signature)"}},
     make_trust}};

const CommandRegistrar sign_reg{
    {"sign", "DIR [--unsigned]",
     "Writes the manifest of the package files in DIR again and signs it with the\n"
     "simulator's test key (--unsigned: no signature), after a package was changed.",
     sign_command}};

}  // namespace

bool seal_package(const std::string &dir, Manifest kind)
{
    if (kind == Manifest::none)
        return remove_if_present(dir + "/" + pkg::kManifestFile) && remove_if_present(dir + "/" + pkg::kSignatureFile);
    // The files of both board classes: the standard board's table holds every image.
    UPDTInitBoardTables(0);
    std::vector<pkg::Entry> entries;
    std::string error;
    if (!pkg::describe_files(dir, pkg::run_files(), entries, error)) {
        fprintf(stderr, "tavosim: package file %s\n", error.c_str());
        return false;
    }
    if (entries.empty()) {
        fprintf(stderr, "tavosim: %s holds no package file\n", dir.c_str());
        return false;
    }
    if (!pkg::write_manifest(dir, entries, kind == Manifest::signed_by_test_key ? &kTestKey : nullptr, error)) {
        fprintf(stderr, "tavosim: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace tavo::sim::tool
