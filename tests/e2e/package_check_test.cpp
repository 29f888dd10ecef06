// Damaged and foreign packages on NOR and disk-on-chip boards, in normal and group
// updates: each is refused with result 13 before the run makes a single flash request
// or changes a setting, and a good signed package goes through. Then package_sign as a
// build system and a person checking a package use it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "sim/common/doc_flash.hpp"
#include "sim/common/nor_flash.hpp"
#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
namespace nor = tavo::sim::nor;
namespace doc = tavo::sim::doc;

namespace {

const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";
const std::string kSign = TAVO_BIN_DIR "/tools/package_sign";

// A key no simulated appliance trusts (RFC 8032's SHA(abc) key), as openssl writes it.
const std::string kForeignKey =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIIM/5iQJI3udYux3WHUgkR6adZzsHRl1W32pAbltyj1C\n"
    "-----END PRIVATE KEY-----\n";
const std::string kForeignPublicKey =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=\n-----END PUBLIC KEY-----\n";

struct Board {
    const char *name;
    bool doc;
    bool group;
};

void PrintTo(const Board &b, std::ostream *os) { *os << b.name; }

std::string shell_quote(const std::string &s) { return "'" + s + "'"; }

class PackageCheckTest : public ::testing::TestWithParam<Board> {
protected:
    void SetUp() override
    {
        ApplianceOptions options;
        if (GetParam().doc)
            options.extra = {"--doc"};
        app.create(options);
        before_flash = flash_state();
        before_settings = settings();
    }

    std::string pkg_dir() const { return app.path("/volume1/upd@te"); }

    // A fresh package of build 1000, signed by the simulator's test key, which the
    // board trusts.
    void package()
    {
        remove_tree(pkg_dir());
        const std::string images = GetParam().doc ? " zImage=300000 rd.bin=200000" : " zImage=620000 rd.bin=480000";
        ASSERT_EQ(system((SimAppliance::tool() + " package " + shell_quote(pkg_dir()) + images +
                          " hda1.tgz=4096 >/dev/null")
                             .c_str()),
                  0);
        ASSERT_EQ(symlink(kUpdater.c_str(), (pkg_dir() + "/updater").c_str()), 0);
    }

    RunResult update()
    {
        // Counting flash requests from here.
        if (GetParam().doc)
            doc::DiskOnChip(app.root()).set_faults("");
        else
            nor::Flash(app.root()).set_faults("");
        remove_tree(app.path("/.sim/vendor_calls"));
        remove_tree(app.path("/var/log/tavoupdate.log"));
        tavo::sim::clear_syslog_capture(app.root());
        std::vector<std::string> argv = {pkg_dir() + "/updater"};
        if (GetParam().group)
            argv.push_back("-g");
        return app.run(argv);
    }

    std::variant<nor::Snapshot, doc::Snapshot> flash_state() const
    {
        if (GetParam().doc)
            return doc::DiskOnChip(app.root()).snapshot();
        return nor::Flash(app.root()).snapshot();
    }

    uint64_t flash_requests() const
    {
        return GetParam().doc ? doc::DiskOnChip(app.root()).counts().total : nor::Flash(app.root()).counts().total;
    }

    std::string settings() const
    {
        return read_file(app.path("/etc/tavoinfo.conf")) + read_file(app.path("/etc.defaults/tavoinfo.conf"));
    }

    bool logged(const std::string &text) const
    {
        for (const auto &r : app.syslog())
            if (r.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Refused with 13 before anything happened: no flash request, no driver buffer, the
    // flash and the settings as they were, the library archive still in the package.
    void expect_refused(const std::string &what, const std::string &line)
    {
        const RunResult r = update();
        EXPECT_EQ(r.status, 13) << what << "\n" << r.err;
        EXPECT_EQ(app.progress().substr(0, 6), "A:-13:") << what;
        EXPECT_TRUE(logged(line)) << what << ": no log line with " << line;
        EXPECT_EQ(flash_requests(), 0u) << what;
        // Only the release of the driver buffer at exit, which every run makes.
        EXPECT_EQ(read_file(app.path("/.sim/vendor_calls")), "405 0\n") << what;
        EXPECT_TRUE(flash_state() == before_flash) << what << ": the flash changed";
        EXPECT_EQ(settings(), before_settings) << what;
        EXPECT_TRUE(file_exists(pkg_dir() + "/hda1.tgz")) << what;
        EXPECT_FALSE(file_exists(pkg_dir() + "/b@ckup")) << what;
        EXPECT_EQ(read_file(app.path("/var/log/tavoupdate.log")).find("Upgrade from version"), std::string::npos)
            << what;
    }

    SimAppliance app;
    std::variant<nor::Snapshot, doc::Snapshot> before_flash;
    std::string before_settings;
};

void flip_byte(const std::string &path, size_t at)
{
    std::string bytes = read_file(path);
    bytes[at] ^= 0x01;
    write_file(path, bytes);
}

TEST_P(PackageCheckTest, DamagedOrForeignPackagesAreRefusedBeforeAnythingIsWritten)
{
    for (const char *file : {"VERSION", "zImage", "rd.bin", "hda1.tgz"}) {
        package();
        flip_byte(pkg_dir() + "/" + file, 7);
        expect_refused(std::string("one byte flipped in ") + file,
                       std::string("): package file [") + file + "] does not match its SHA-256 in the manifest");
    }

    package();
    const std::string zimage = pkg_dir() + "/zImage";
    const size_t full = read_file(zimage).size();
    ASSERT_EQ(truncate(zimage.c_str(), static_cast<off_t>(full / 2)), 0);
    expect_refused("image cut short", "): package file [zImage] has " + std::to_string(full / 2) +
                                          " bytes, the manifest says " + std::to_string(full));

    package();
    write_file(pkg_dir() + "/vendor", std::string(100, 'v'));
    expect_refused("image not in the manifest", "): package file [vendor] is not listed in the manifest");

    package();
    write_file(app.path("/foreign.pem"), kForeignKey, 0600);
    ASSERT_EQ(run_command(kSign + " -k " + shell_quote(app.path("/foreign.pem")) + " " + shell_quote(pkg_dir()))
                  .second,
              0);
    expect_refused("signed by a key the board does not trust",
                   "): signature of the package manifest [MANIFEST.sig] verifies with none of the 1 trusted keys in [");

    // A changed kernel, and the manifest changed to match it; the signature stays.
    package();
    flip_byte(pkg_dir() + "/zImage", 1000);
    const std::string digest = run_command("sha256sum " + shell_quote(pkg_dir() + "/zImage")).first.substr(0, 64);
    std::string manifest = read_file(pkg_dir() + "/MANIFEST");
    const size_t line = manifest.find(" zImage\n");
    ASSERT_NE(line, std::string::npos);
    const size_t start = manifest.rfind('\n', line) + 1;
    manifest.replace(start, 64, digest);
    write_file(pkg_dir() + "/MANIFEST", manifest);
    expect_refused("manifest edited after it was signed",
                   "): signature of the package manifest [MANIFEST.sig] verifies with none of the 1 trusted keys in [");
    EXPECT_FALSE(logged("] does not match its SHA-256 in the manifest"));
}

TEST_P(PackageCheckTest, GoodSignedPackageIsWritten)
{
    package();
    const RunResult r = update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(app.progress().substr(0, 4), "R:0:");
    EXPECT_TRUE(logged("): package manifest [MANIFEST]: 4 files match, signed by trusted key ["));
    EXPECT_TRUE(logged("/etc.defaults/update-keys/tavosim-test.pem]"));
    EXPECT_GT(flash_requests(), 0u);
    EXPECT_FALSE(flash_state() == before_flash);
}

INSTANTIATE_TEST_SUITE_P(Boards, PackageCheckTest,
                         ::testing::Values(Board{"Nor", false, false}, Board{"NorGroup", false, true},
                                           Board{"Doc", true, false}, Board{"DocGroup", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// package_sign as a build system runs it, and as a person checking a package does.
class PackageSignToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.create();
        remove_tree(pkg());
        ASSERT_EQ(system((SimAppliance::tool() + " package " + shell_quote(pkg()) +
                          " --no-manifest zImage=620000 rd.bin=480000 'RedBoot Config=4096' >/dev/null")
                             .c_str()),
                  0);
        write_file(app.path("/build/key.pem"), kForeignKey, 0600);
    }

    std::string pkg() const { return app.path("/volume1/upd@te"); }

    std::pair<std::string, int> sign(const std::string &options)
    {
        return run_command(kSign + " " + options + " " + shell_quote(pkg()) + " 2>&1");
    }

    SimAppliance app;
};

TEST_F(PackageSignToolTest, BuildSystemSignsAndTheBoardThatTrustsItsKeyUpdates)
{
    const auto [made, rc] = sign("-k " + shell_quote(app.path("/build/key.pem")));
    ASSERT_EQ(rc, 0) << made;
    // One line per file, as the manifest lists it.
    EXPECT_NE(made.find(" 620000 zImage\n"), std::string::npos) << made;
    EXPECT_NE(made.find(" 4096 RedBoot Config\n"), std::string::npos) << made;

    const auto [checked, ok] = sign("-c -k " + shell_quote(app.path("/build")));
    EXPECT_EQ(ok, 1) << "the private key file is no public key: " << checked;
    write_file(app.path("/build/pub/key.pem"), kForeignPublicKey);
    const auto [report, accepted] = sign("-c -k " + shell_quote(app.path("/build/pub")));
    EXPECT_EQ(accepted, 0) << report;
    EXPECT_EQ(report, "MANIFEST.sig: OK (trusted key [" + app.path("/build/pub/key.pem") +
                          "])\nVERSION: OK\nzImage: OK\nrd.bin: OK\nRedBoot Config: OK\npackage [" + pkg() +
                          "]: accepted\n");

    ASSERT_EQ(symlink(kUpdater.c_str(), (pkg() + "/updater").c_str()), 0);
    EXPECT_EQ(app.run({pkg() + "/updater"}).status, 13) << "the board does not trust the build key yet";
    write_file(app.path("/etc.defaults/update-keys/build.pem"), kForeignPublicKey);
    const RunResult r = app.run({pkg() + "/updater"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PackageSignToolTest, CheckPrintsEachFileWithTheReasonAndChangesNothing)
{
    ASSERT_EQ(sign("-k " + shell_quote(app.path("/build/key.pem"))).second, 0);
    write_file(app.path("/etc.defaults/update-keys/build.pem"), kForeignPublicKey);
    ASSERT_EQ(truncate((pkg() + "/rd.bin").c_str(), 1000), 0);
    write_file(pkg() + "/hda1.tgz", "x");
    const std::string manifest = read_file(pkg() + "/MANIFEST");

    // Inside the appliance the check takes its trusted keys.
    const RunResult r = app.run({kSign, "-c", pkg()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "MANIFEST.sig: OK (trusted key [" + app.path("/etc.defaults/update-keys/build.pem") +
                         "])\nVERSION: OK\nzImage: OK\nrd.bin: has 1000 bytes, the manifest says 480000\n"
                         "RedBoot Config: OK\nhda1.tgz: is not listed in the manifest\npackage [" +
                         pkg() + "]: refused\n");
    EXPECT_EQ(read_file(pkg() + "/MANIFEST"), manifest);
}

// Bad keys and bad packages are refused before anything is written.
TEST_F(PackageSignToolTest, DamagedKeyOrPackageWritesNothing)
{
    const std::string key = app.path("/build/key.pem"), zimage = pkg() + "/zImage";
    struct Case {
        const char *what;
        std::function<void()> damage;
        std::string message;
    } cases[] = {
        {"damaged key", [&] { write_file(key, kForeignKey.substr(0, 60) + "\n"); },
         "key file [" + key + "] is not an Ed25519 private key in PEM form"},
        {"public key given to sign", [&] { write_file(key, kForeignPublicKey); },
         "key file [" + key + "] is not an Ed25519 private key in PEM form"},
        {"key missing", [&] { remove_tree(key); }, "key file [" + key + "] is missing"},
        {"image a link",
         [&] {
             remove_tree(zimage);
             ASSERT_EQ(symlink("/etc/passwd", zimage.c_str()), 0);
         },
         "package file [zImage] is a symbolic link, not a file of its own"},
    };
    for (const Case &c : cases) {
        SetUp();
        c.damage();
        const auto [out, rc] = sign("-k " + shell_quote(app.path("/build/key.pem")));
        EXPECT_EQ(rc, 1) << c.what;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        EXPECT_TRUE(files_with_prefix(pkg(), "MANIFEST").empty()) << c.what;
    }
}

}  // namespace
