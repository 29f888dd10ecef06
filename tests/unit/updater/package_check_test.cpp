// The package check on package directories: the policy of the installed system, a
// damaged or foreign package, damaged signature and key files, and what the updater
// logs for each.
#include "updater/package_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixture.hpp"
#include "updater/flash/part_map.h"
#include "updater/package_check.hpp"
#include "updater/package_crypto.hpp"
#include "updater/package_writer.hpp"
#include "updater/updater.h"

using namespace tavo::test;
namespace pkg = tavo::package;

namespace {

// A 32-byte seed that signs the manifests; SetUp trusts its public key as build.pem.
constexpr pkg::Seed kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// kKey's bytes in reverse order, so a different key: SetUp does not trust it, and it signs the
// cases where the signature must fail.
constexpr pkg::Seed kOtherKey = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

class PackageCheckTest : public ::testing::Test {
protected:
    // SetUp is also run again for each case of the damage test, so it must rebuild a complete
    // package and policy from scratch.
    void SetUp() override
    {
        UPDTInitBoardTables(0);
        // These four files are the whole package: the sealed manifest lists exactly them, which is
        // why files_checked is 4. The sizes 620000 and 4096 come back in the truncation and growth
        // cases.
        write_file(dir + "/VERSION", "buildnumber=\"1000\"\n");
        write_file(dir + "/zImage", std::string(620000, 'z'));
        write_file(dir + "/rd.bin", std::string(480000, 'r'));
        write_file(dir + "/hda1.tgz", std::string(4096, 'h'));
        // The signer path the tests expect is this file, keys + "/build.pem".
        trust(kKey, "build.pem");
        // By default the system requires signatures, so any test that wants an unsigned package
        // accepted must change this setting or pass false to check.
        require("yes");
    }

    // With a null key, write_manifest writes no MANIFEST.sig, and it removes the one from an
    // earlier seal, as the last test shows.
    void seal(const pkg::Seed *key = &kKey)
    {
        std::vector<pkg::Entry> entries;
        std::string error;
        ASSERT_TRUE(pkg::describe_files(dir, pkg::run_files(), entries, error)) << error;
        ASSERT_TRUE(pkg::write_manifest(dir, entries, key, error)) << error;
    }

    void trust(const pkg::Seed &key, const std::string &name)
    {
        write_file(keys + "/" + name, pkg::format_public_key(pkg::public_key_of(key)));
    }

    void require(const std::string &value)
    {
        write_file(rooted("/etc.defaults/tavoinfo.conf"),
                   "unique=\"tavo_powerpc_t2\"\nupdate_require_signature=\"" + value + "\"\n");
    }

    // Calls check_package directly, with the policy as an argument, so the tavoinfo.conf setting
    // plays no part here, unlike run_check.
    pkg::Verdict check(bool require_signature = true) const
    {
        return pkg::check_package({dir, pkg::run_files(), keys, require_signature});
    }

    // UPDTCheckPackage as the run calls it, in the update directory.
    int run_check()
    {
        // The package directory reaches UPDTCheckPackage through this global buffer; the log is
        // cleared first, so syslog_has and the line counts see only this run.
        snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", dir.c_str());
        clear_syslog();
        return UPDTCheckPackage();
    }

    // The finding about name, or text "none".
    static std::string finding(const pkg::Verdict &v, const std::string &name)
    {
        // Returns the first finding with that name; "none" lets a missing finding fail the
        // comparison instead of stopping the test.
        for (const pkg::Finding &f : v.findings)
            if (f.name == name)
                return f.text;
        return "none";
    }

    // Every file of the package directory with its contents.
    std::map<std::string, std::string> contents() const
    {
        std::map<std::string, std::string> out;
        // A FIFO or directory gets a marker instead of its bytes, so the FIFO is never opened for
        // reading, which would block. A symbolic link counts as a regular file here and is read
        // through. The map is sorted by name, so two snapshots compare equal only when the names
        // and contents are the same.
        for (const auto &e : std::filesystem::directory_iterator(dir))
            out[e.path().filename()] = e.is_regular_file() ? read_file(e.path()) : "(not a file)";
        return out;
    }

    const std::string dir = rooted("/volume1/upd@te");
    const std::string keys = rooted("/etc.defaults/update-keys");
};

TEST_F(PackageCheckTest, SignedPackageIsAcceptedAndEachFileReportedOk)
{
    seal();
    const pkg::Verdict v = check();
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(v.signer, keys + "/build.pem");
    // Only the four package files count; MANIFEST and MANIFEST.sig are not among them.
    EXPECT_EQ(v.files_checked, 4u);
    for (const char *name : {"VERSION", "zImage", "rd.bin", "hda1.tgz"})
        EXPECT_EQ(finding(v, name), "OK") << name;

    EXPECT_EQ(run_check(), 0);
    // An accepted package gives exactly one NOTICE line.
    EXPECT_EQ(captured_syslog().size(), 1u);
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "UPDTCheckPackage(") &&
                syslog_has(LOG_NOTICE, "): package manifest [MANIFEST]: 4 files match, signed by trusted key [" + keys +
                                           "/build.pem]"));
}

// The installed system's setting decides whether a package must come with a manifest
// and a signature; a signature that is there must always verify.
TEST_F(PackageCheckTest, PolicyDecidesWhatAnUnsignedPackageGets)
{
    struct Case {
        const char *what;
        std::string setting;
        bool manifest;
        const pkg::Seed *key;  // that signs the manifest, if any
        // UPDT_ERR_PATCH for a refusal, 0 otherwise.
        int result;
        int priority;
        std::string line;
    } cases[] = {
        {"no manifest, not required", "no", false, nullptr, 0, LOG_NOTICE,
         "): package manifest [MANIFEST] is missing: the package files are not checked"},
        {"no manifest, required", "yes", false, nullptr, UPDT_ERR_PATCH, LOG_ERR,
         "): package manifest [MANIFEST] is missing, and this system takes only signed packages"},
        {"unsigned manifest, not required", "no", true, nullptr, 0, LOG_NOTICE,
         "): signature of the package manifest [MANIFEST.sig] is missing: the files are checked against the "
         "manifest, its origin is not"},
        {"unsigned manifest, required", "YES", true, nullptr, UPDT_ERR_PATCH, LOG_ERR,
         "): signature of the package manifest [MANIFEST.sig] is missing, and this system takes only signed "
         "packages"},
        {"signed by a key it does not trust, not required", "no", true, &kOtherKey, UPDT_ERR_PATCH, LOG_ERR,
         "): signature of the package manifest [MANIFEST.sig] verifies with none of the 1 trusted keys in ["},
    };
    // Each case starts with no manifest and no signature. "YES" in the fourth case and "Yes" in
    // the next test show that the setting ignores case.
    for (const Case &c : cases) {
        remove_tree(dir + "/MANIFEST");
        remove_tree(dir + "/MANIFEST.sig");
        require(c.setting);
        if (c.manifest)
            seal(c.key);
        EXPECT_EQ(run_check(), c.result) << c.what;
        EXPECT_TRUE(syslog_has(c.priority, c.line)) << c.what;
    }
    // Without a manifest that one line is all.
    remove_tree(dir + "/MANIFEST");
    // The MANIFEST.sig signed by kOtherKey in the last case is still there; with the manifest gone
    // it is not checked, and only the line about the missing manifest is logged.
    require("no");
    EXPECT_EQ(run_check(), 0);
    EXPECT_EQ(captured_syslog().size(), 1u);
    // An unsigned manifest still has its files checked.
    seal(nullptr);
    require("no");
    // The size is unchanged, so only the SHA-256 comparison can catch this change.
    write_file(dir + "/rd.bin", std::string(480000, 'R'));
    EXPECT_EQ(run_check(), UPDT_ERR_PATCH);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): package file [rd.bin] does not match its SHA-256 in the manifest"));
}

TEST_F(PackageCheckTest, SettingRequiresSignaturesWhenYesOrUnreadable)
{
    const std::string conf = rooted("/etc.defaults/tavoinfo.conf");
    struct Case {
        const char *content;  // null: no file
        bool required;
    } cases[] = {
        {"update_require_signature=\"yes\"\n", true},
        {"update_require_signature=\"Yes\"\n", true},
        {"update_require_signature=\"no\"\n", false},
        {"update_require_signature=\"\"\n", false},
        {"unique=\"x\"\n", false},
        {"update_require_signature=\"yes please\"\n", true},  // does not fit: unreadable
        {nullptr, true},
    };
    for (const Case &c : cases) {
        remove_tree(conf);
        if (c.content)
            write_file(conf, c.content);
        EXPECT_EQ(pkg::signature_required(), c.required) << (c.content ? c.content : "no file");
    }
}

// Each damage refuses the package with a reason that names the file, and the check
// changes nothing in the package.
TEST_F(PackageCheckTest, DamagedPackageIsRefusedWithTheFileAndTheReason)
{
    // The file outside the package that the symbolic-link case points at; it is removed before
    // every case.
    const std::string outside = rooted("/outside");
    struct Case {
        const char *what;
        std::function<void(const std::string &dir)> damage;
        std::string name, reason;
    } cases[] = {
        {"a byte flipped", [](const std::string &d) { write_file(d + "/zImage", std::string(619999, 'z') + "Z"); },
         "zImage", "does not match its SHA-256 in the manifest"},
        {"image cut short", [](const std::string &d) { truncate((d + "/zImage").c_str(), 310000); }, "zImage",
         "has 310000 bytes, the manifest says 620000"},
        {"image longer", [](const std::string &d) { write_file(d + "/hda1.tgz", std::string(4097, 'h')); },
         "hda1.tgz", "has 4097 bytes, the manifest says 4096"},
        {"image missing", [](const std::string &d) { unlink((d + "/rd.bin").c_str()); }, "rd.bin", "is missing"},
        {"image not listed", [](const std::string &d) { write_file(d + "/vendor", "v"); }, "vendor",
         "is not listed in the manifest"},
        {"image through a link",
         [&](const std::string &d) {
             // The target has exactly the bytes that zImage had, so the package is refused because
             // of the link, not because of the content.
             write_file(outside, std::string(620000, 'z'));
             unlink((d + "/zImage").c_str());
             ASSERT_EQ(symlink(outside.c_str(), (d + "/zImage").c_str()), 0);
         },
         "zImage", "is a symbolic link, not a file of its own"},
        {"image a FIFO",
         [](const std::string &d) {
             unlink((d + "/rd.bin").c_str());
             ASSERT_EQ(mkfifo((d + "/rd.bin").c_str(), 0644), 0);
         },
         "rd.bin", "is not a regular file"},
        {"manifest edited", [](const std::string &d) { write_file(d + "/MANIFEST", read_file(d + "/MANIFEST") + "\n"); },
         "MANIFEST", "line 6 is not \"<sha256> <size> <name>\""},
        {"manifest edited to match a changed image",
         [](const std::string &d) {
             // The new manifest agrees with the changed image, so every hash matches and only the
             // old signature, which no longer fits, refuses the package.
             write_file(d + "/zImage", std::string(620000, 'Z'));
             std::vector<pkg::Entry> entries;
             std::string error;
             pkg::describe_files(d, pkg::run_files(), entries, error);
             write_file(d + "/MANIFEST", pkg::format_manifest(entries));
         },
         "MANIFEST.sig", "verifies with none of the 1 trusted keys in ["},
        {"manifest empty", [](const std::string &d) { write_file(d + "/MANIFEST", ""); }, "MANIFEST", "is empty"},
        {"manifest of 1 MiB", [](const std::string &d) { write_file(d + "/MANIFEST", std::string(1 << 20, 'x')); },
         "MANIFEST", "is longer than 32768 bytes"},
        {"manifest a directory",
         [](const std::string &d) {
             unlink((d + "/MANIFEST").c_str());
             ASSERT_EQ(mkdir((d + "/MANIFEST").c_str(), 0755), 0);
         },
         "MANIFEST", "is not a regular file"},
        {"signature empty", [](const std::string &d) { write_file(d + "/MANIFEST.sig", ""); }, "MANIFEST.sig",
         "is empty"},
        {"signature too long",
         [](const std::string &d) { write_file(d + "/MANIFEST.sig", std::string(1 << 20, 'A')); }, "MANIFEST.sig",
         "is longer than 89 bytes"},
        {"signature damaged",
         [](const std::string &d) {
             std::string sig = read_file(d + "/MANIFEST.sig");
             // Byte 10 is swapped between 'A' and 'B', so the signature changes whatever that byte
             // held.
             sig[10] = sig[10] == 'A' ? 'B' : 'A';
             write_file(d + "/MANIFEST.sig", sig);
         },
         "MANIFEST.sig", "verifies with none of the 1 trusted keys in ["},
    };
    for (const Case &c : cases) {
        // The directory is emptied and rebuilt for each case, so the damage from one case cannot
        // reach the next.
        remove_tree(dir);
        remove_tree(outside);
        SetUp();
        seal();
        c.damage(dir);
        // The snapshot is taken after the damage, so both check and run_check must leave the
        // damaged package exactly as they found it.
        const std::map<std::string, std::string> before = contents();
        const pkg::Verdict v = check();
        EXPECT_FALSE(v.accepted) << c.what;
        EXPECT_EQ(finding(v, c.name).substr(0, c.reason.size()), c.reason) << c.what;
        EXPECT_EQ(run_check(), UPDT_ERR_PATCH) << c.what;
        EXPECT_TRUE(syslog_has(LOG_ERR, "[" + c.name + "] " + c.reason)) << c.what;
        EXPECT_EQ(contents(), before) << c.what;
    }
}

// A key file the system cannot use vouches for nothing and is reported, but the other
// keys still count.
TEST_F(PackageCheckTest, DamagedKeyFilesAreReportedAndLeftOut)
{
    seal();
    write_file(keys + "/a-damaged.pem", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n");
    write_file(keys + "/b-huge.pem", std::string(4096, 'k'));
    // Even a link that points at the trusted build.pem is refused, so key files are not followed
    // through symbolic links.
    ASSERT_EQ(symlink((keys + "/build.pem").c_str(), (keys + "/c-link.pem").c_str()), 0);
    // The three bad key files are reported one by one, but the package is still accepted through
    // build.pem.
    EXPECT_EQ(run_check(), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): trusted key [" + keys + "/a-damaged.pem] is not an Ed25519 public key in PEM form"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): trusted key [" + keys + "/b-huge.pem] is longer than 1024 bytes"));
    EXPECT_TRUE(syslog_has(LOG_ERR, "): trusted key [" + keys + "/c-link.pem] is a symbolic link"));
    EXPECT_TRUE(syslog_has(LOG_NOTICE, "signed by trusted key [" + keys + "/build.pem]"));

    // Without the good key the package is refused: three key files, none usable.
    remove_tree(keys + "/build.pem");
    EXPECT_EQ(run_check(), UPDT_ERR_PATCH);
    EXPECT_TRUE(syslog_has(LOG_ERR, "): signature of the package manifest [MANIFEST.sig] cannot be verified: there is "
                                    "no usable trusted key in [" + keys + "]"));
    // With the key directory itself gone, the package is refused with the same "no usable trusted
    // key" message.
    remove_tree(keys);
    EXPECT_EQ(run_check(), UPDT_ERR_PATCH);
    EXPECT_TRUE(syslog_has(LOG_ERR, "there is no usable trusted key in [" + keys + "]"));
}

TEST_F(PackageCheckTest, NewManifestReplacesTheOldPairAndLeavesNoTemporaryFile)
{
    seal();
    EXPECT_TRUE(check().accepted);
    write_file(dir + "/vendor", "v");
    // Adding vendor and sealing again without a key removes the old signature, which would no
    // longer match.
    seal(nullptr);
    EXPECT_FALSE(file_exists(dir + "/MANIFEST.sig"));
    // The signature is not required here, so the unsigned manifest is accepted, and it now lists
    // vendor.
    const pkg::Verdict v = check(false);
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(finding(v, "vendor"), "OK");
    seal(&kOtherKey);
    // build.pem is still trusted, yet the signer reported is other.pem: it is the key that
    // verifies, not just the first key found.
    trust(kOtherKey, "other.pem");
    EXPECT_EQ(check().signer, keys + "/other.pem");
    // Only MANIFEST and MANIFEST.sig remain, so no temporary file is left after writing the
    // manifest three times.
    EXPECT_EQ(files_with_prefix(dir, "MANIFEST").size(), 2u);
}

}  // namespace
