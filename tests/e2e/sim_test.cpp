// The simulator itself: real programs (a probe, the updater, /bin/dd) run inside a
// simulated appliance and see the appliance's kernel.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

namespace tavo::sim {
void PrintTo(const SyslogRecord &r, std::ostream *os) { *os << "<" << r.priority << "> " << r.text; }
}  // namespace tavo::sim

using namespace tavo::test;
using tavo::sim::SyslogRecord;

namespace {

const std::string kHelpers = TAVO_BIN_DIR "/tests/helpers";
const std::string kProbe = kHelpers + "/sim_probe";
const std::string kProbeAsan = kHelpers + "/sim_probe_asan";
const std::string kWithDisk = "LD_PRELOAD=" + kHelpers + "/libsim_testdisk.so";

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { app.create(); }

    // A run that must succeed; returns its standard output.
    std::string run_ok(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
    {
        RunResult r = app.run(argv, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    }

    std::string probe(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_ok(argv, env);
    }

    // ROOT/.sim/simdisk0 backs /dev/simdisk0 of the test disk kind.
    void make_disk(size_t size)
    {
        std::string bytes;
        for (size_t i = 0; i < size; ++i)
            bytes += static_cast<char>('A' + i % 26);
        write_file(app.path("/.sim/simdisk0"), bytes);
    }

    SimAppliance app;
};

TEST_F(SimTest, CapturesEverySyslogEntryPointInOrder)
{
    RunResult r = app.run({kProbe, "syslog"}, {"TAVO_SIM_ECHO=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SyslogRecord> expected = {
        {LOG_ERR, "probe(7): fortified line"},
        {LOG_NOTICE, "through vsyslog 42"},
        {LOG_INFO | LOG_DAEMON, "errno text: No such file or directory"},
    };
    EXPECT_EQ(app.syslog(), expected);
    EXPECT_EQ(r.err, "<3> probe(7): fortified line\n<5> through vsyslog 42\n"
                     "<30> errno text: No such file or directory\n");

    // Without the echo setting nothing reaches standard error.
    r = app.run({kProbe, "syslog"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(app.syslog().size(), 6u);
}

TEST_F(SimTest, CapturesTheUpdatersLog)
{
    RunResult r = app.run({TAVO_BIN_DIR "/updater/updater", "-h"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(app.syslog().empty());
    EXPECT_EQ(app.syslog().front().priority, LOG_ERR);
    EXPECT_NE(app.syslog().front().text.find("Start of the updater..."), std::string::npos);
}

TEST_F(SimTest, VendorCallsAnswerAsConfigured)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::string expected;
    } cases[] = {
        {{}, "401 rc=0 errno=0 word=0\n405 reserve rc=0 errno=0\n405 release rc=0 errno=0\n"},
        {{{"probe_word", "1"}}, "401 rc=0 errno=0 word=1\n405 reserve rc=0 errno=0\n405 release rc=0 errno=0\n"},
        {{{"probe_errno", "19"}, {"probe_word", "1"}},
         "401 rc=-1 errno=19 word=3735928559\n405 reserve rc=0 errno=0\n405 release rc=0 errno=0\n"},
        {{{"mtd_buffer_errno", "12"}},
         "401 rc=0 errno=0 word=0\n405 reserve rc=-1 errno=12\n405 release rc=0 errno=0\n"},
        {{{"mtd_buffer_free_errno", "5"}},
         "401 rc=0 errno=0 word=0\n405 reserve rc=0 errno=0\n405 release rc=-1 errno=5\n"},
    };
    for (const Case &c : cases) {
        for (const char *key : {"probe_word", "probe_errno", "mtd_buffer_errno", "mtd_buffer_free_errno"})
            app.set(key, "");
        for (const auto &[key, value] : c.settings)
            app.set(key, value);
        remove_tree(app.path("/.sim/vendor_calls"));
        EXPECT_EQ(probe({"vendor"}), c.expected + "getpid same\n") << c.expected;
        EXPECT_EQ(read_file(app.path("/.sim/vendor_calls")), "401\n405 1\n405 0\n");
    }
}

TEST_F(SimTest, WithoutARootVendorCallsReachTheRealKernel)
{
    uint32_t word = 0;
    long rc = syscall(401, &word);
    const int err = rc ? errno : 0;
    std::string out = run_ok({"/usr/bin/env", "TAVO_SYSROOT=", kProbe, "vendor"});
    EXPECT_EQ(out.substr(0, out.find(" word=")), "401 rc=" + std::to_string(rc) + " errno=" + std::to_string(err));
    EXPECT_FALSE(file_exists(app.path("/.sim/vendor_calls")));
}

TEST_F(SimTest, UptimeComesFromTheSettingsAtEachCall)
{
    SimAppliance fresh;
    ApplianceOptions options;
    options.uptime = 42;
    fresh.create(options);
    RunResult r = fresh.run({kProbe, "uptime"});
    EXPECT_EQ(r.out, "uptime 42\n") << r.err;
    fresh.set("uptime", "301");
    r = fresh.run({kProbe, "uptime"});
    EXPECT_EQ(r.out, "uptime 301\n") << r.err;
}

TEST_F(SimTest, FreeSpaceOfAConfiguredPathOnly)
{
    app.set("free_kib:/writeable", "1024");
    std::string out = probe({"statfs", app.path("/writeable/")});
    EXPECT_NE(out.find(" avail=1024\nfstatfs avail=1024\n"), std::string::npos) << out;

    struct statfs real;
    ASSERT_EQ(statfs(app.path("/tmp").c_str(), &real), 0);
    const unsigned long long total = static_cast<unsigned long long>(real.f_blocks) * real.f_bsize / 1024;
    out = probe({"statfs", app.path("/tmp")});
    EXPECT_EQ(out.rfind("statfs64 total=" + std::to_string(total) + " ", 0), 0u) << out;
}

TEST_F(SimTest, ClaimsOnlyNumberedDevicesUnderTheRoot)
{
    make_disk(4096);
    const std::string root = app.root();
    struct Case {
        std::string dir, path, expected;
    } cases[] = {
        {"/", root + "/dev/simdisk0", "claimed 4096\nclaimed 4096\n"},
        {root, "dev/simdisk0", "claimed 4096\nclaimed 4096\n"},
        {root + "/var/log", "../../dev//./simdisk0", "claimed 4096\nclaimed 4096\n"},
        {"/", root + "/dev/simdisk1", "error 6\nerror 6\n"},  // claimed, but no such disk
        {"/", root + "/dev/simdisk00", "error 2\nerror 2\n"},
        {"/", root + "/dev/simdisk0x", "error 2\nerror 2\n"},
        {"/", root + "/writeable", "real\nreal\n"},
        {"/", "/dev/null", "real\nreal\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(probe({"claims", c.dir, c.path}, {kWithDisk}), c.expected) << c.dir << " " << c.path;

    // With no root nothing is claimed.
    EXPECT_EQ(run_ok({"/usr/bin/env", "TAVO_SYSROOT=", kProbe, "claims", "/", root + "/dev/simdisk0"}, {kWithDisk}),
              "error 2\nerror 2\n");
}

TEST_F(SimTest, DuplicatedDescriptorsShareTheDevice)
{
    make_disk(64);
    EXPECT_EQ(probe({"dup", app.path("/dev/simdisk0")}, {kWithDisk}), "dup ok\n");
    EXPECT_EQ(read_file(app.path("/.sim/simdisk0")).substr(0, 8), "abcdefGH");
}

TEST_F(SimTest, SanitizedProgramRunsUnderThePreload)
{
    make_disk(64);
    RunResult r = app.run({kProbeAsan, "dup", app.path("/dev/simdisk0")}, {kWithDisk});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dup ok\n");
    r = app.run({kProbeAsan, "syslog"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(app.syslog().size(), 3u);
    EXPECT_EQ(app.syslog()[1].text, "through vsyslog 42");
}

TEST_F(SimTest, DdReadsAndWritesASimulatedDevice)
{
    make_disk(4096);
    std::string image(4096, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7);
    write_file(app.path("/image"), image);
    const std::string dev = app.path("/dev/simdisk0");

    RunResult r = app.run({"/bin/dd", "if=" + app.path("/image"), "of=" + dev, "bs=1024"}, {kWithDisk});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(app.path("/.sim/simdisk0")), image);

    r = app.run({"/bin/dd", "if=" + dev, "of=" + app.path("/copy"), "bs=512"}, {kWithDisk});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(app.path("/copy")), image);

    // seek= moves the device's offset; a write past its end fails as the kernel fails.
    write_file(app.path("/small"), "0123456789");
    r = app.run({"/bin/dd", "if=" + app.path("/small"), "of=" + dev, "bs=10", "seek=409", "conv=notrunc"},
                {kWithDisk});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(app.path("/.sim/simdisk0")), image.substr(0, 4090) + "012345");
}

}  // namespace
