// The updater's run sequence as a watcher of the appliance sees it: exit status,
// progress record, update log, message file and system-log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

const std::string kUpdater = TAVO_BIN_DIR "/updater/updater";

class RunSequenceTest : public ::testing::Test {
protected:
    // Its packages are bare directories: the board takes them without a manifest.
    void SetUp() override
    {
        ApplianceOptions options;
        options.extra = {"--signature-optional"};
        app.create(options);
    }

    std::string update_log() const
    {
        const std::string p = app.path("/var/log/tavoupdate.log");
        return file_exists(p) ? read_file(p) : std::string();
    }

    // The update-log texts without their time stamps.
    std::vector<std::string> update_log_texts() const
    {
        std::vector<std::string> out;
        static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\t(.*))");
        std::string log = update_log();
        size_t pos = 0;
        while (pos < log.size()) {
            size_t end = log.find('\n', pos);
            std::string l = log.substr(pos, end - pos);
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            out.push_back(m[2]);
            pos = end == std::string::npos ? log.size() : end + 1;
        }
        return out;
    }

    std::vector<std::string> syslog_texts() const
    {
        std::vector<std::string> out;
        for (const auto &r : app.syslog())
            out.push_back(r.text);
        return out;
    }

    bool syslog_matches(const std::string &pattern) const
    {
        const std::regex re(pattern);
        for (const auto &t : syslog_texts())
            if (std::regex_match(t, re))
                return true;
        return false;
    }

    SimAppliance app;
};

TEST_F(RunSequenceTest, HelpPrintsUsageAfterTheFirstTwoRecords)
{
    RunResult r = app.run({kUpdater, "-h"});
    EXPECT_EQ(r.status, 0);
    const std::string usage =
        "updater [-h][-g][-v vol]\n -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n";
    ASSERT_GT(r.out.size(), usage.size());
    const std::string banner = r.out.substr(0, r.out.size() - usage.size());
    EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 1) << banner;
    EXPECT_EQ(r.out.substr(banner.size()), usage);

    EXPECT_EQ(app.progress(), "A:0:      ");
    EXPECT_EQ(update_log_texts(), std::vector<std::string>{"Start of the update..."});
    EXPECT_FALSE(file_exists(app.path("/tmp/update.message")));
    auto lines = syslog_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(UPDTMain\(\d+\): Start of the updater\.\.\.)")));
}

TEST_F(RunSequenceTest, BadOptionsExitWith255AndNothingElse)
{
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{kUpdater, "-x"}, {kUpdater, "-v"}}) {
        remove_tree(app.path("/var/log/tavoupdate.log"));
        tavo::sim::clear_syslog_capture(app.root());
        RunResult r = app.run(argv);
        EXPECT_EQ(r.status, 255) << argv.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(app.progress(), "A:0:      ");
        EXPECT_EQ(update_log_texts(), std::vector<std::string>{"Start of the update..."});
        auto lines = syslog_texts();
        ASSERT_EQ(lines.size(), 2u);
        // A missing value for -v is reported by the option parser as an invalid option.
        EXPECT_EQ(lines[1], "updater: invalid option [?]\n");
    }
}

TEST_F(RunSequenceTest, UnreachableUpdateDirectoryEndsWithResult3)
{
    // Started through the search path, the package is looked for in upd@te of the volume.
    ASSERT_EQ(symlink(kUpdater.c_str(), app.path("/.sim/bin/updater").c_str()), 0);
    RunResult r = app.run({"updater", "-g", "-v", "/volume2"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(app.progress(), "A:-3:      ");
    EXPECT_EQ(update_log_texts(),
              (std::vector<std::string>{"Start of the update...",
                                        "Failed to accomplish the update! (errno = 3)"}));
    EXPECT_TRUE(syslog_matches(R"(enter_update_dir\(\d+\): fail to chdir, errno = 2)"));
    EXPECT_TRUE(syslog_matches(R"(Failed to accomplish the update! \(errno = 3\))"));

    // The same start with the volume's upd@te present gets past the directory.
    write_file(app.path("/volume2/upd@te/VERSION"), "");
    tavo::sim::clear_syslog_capture(app.root());
    r = app.run({"updater", "-g", "-v", "/volume2"});
    EXPECT_NE(r.status, 3);
    EXPECT_FALSE(syslog_matches(R"(.*fail to chdir.*)"));
}

// A volume cut to fit its 31 characters would name another directory: it is refused.
TEST_F(RunSequenceTest, VolumeLongerThanItsBufferEndsWithResult3)
{
    const std::string cut = "/volume1" + std::string(23, 'x');  // 31 characters
    const std::string given = cut + "y";
    write_file(app.path(cut + "/upd@te/VERSION"), "");
    ASSERT_EQ(symlink(kUpdater.c_str(), app.path("/.sim/bin/updater").c_str()), 0);

    RunResult r = app.run({"updater", "-g", "-v", given});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(app.progress(), "A:-3:      ");
    EXPECT_EQ(update_log_texts(),
              (std::vector<std::string>{"Start of the update...",
                                        "Failed to accomplish the update! (errno = 3)"}));
    EXPECT_TRUE(syslog_matches(R"(parse_options\(\d+\): volume \[)" + given + R"(\] longer than 31 characters)"));
    EXPECT_FALSE(syslog_matches(R"(.*fail to chdir.*)"));
}

TEST_F(RunSequenceTest, ProgramPathNamesTheUpdateDirectory)
{
    // argv[0] with a '/' wins over the volume: no upd@te needed there.
    remove_tree(app.path("/volume1/upd@te"));
    write_file(app.path("/pkg/VERSION"), "");
    ASSERT_EQ(symlink(kUpdater.c_str(), app.path("/pkg/updater").c_str()), 0);
    RunResult r = app.run({app.path("/pkg/updater"), "-g"});
    EXPECT_NE(r.status, 3);
    EXPECT_FALSE(syslog_matches(R"(.*fail to chdir.*)"));
}

TEST_F(RunSequenceTest, DriverBufferFailureEndsWithResult23UnlessTheCallIsMissing)
{
    app.set("mtd_buffer_errno", "5");
    RunResult r = app.run({kUpdater, "-g"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(read_file(app.path("/tmp/update.message")),
              "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
    EXPECT_EQ(app.progress(), "A:-23:      ");
    EXPECT_TRUE(syslog_matches(R"(reserve_driver_buffer\(\d+\): fail to malloc mtd driver buffer, error = 5)"));

    // errno 38: the kernel has no such call; the run goes on.
    app.set("mtd_buffer_errno", "38");
    remove_tree(app.path("/tmp/update.message"));
    r = app.run({kUpdater, "-g"});
    EXPECT_NE(r.status, 23);
    EXPECT_TRUE(syslog_matches(R"(reserve_driver_buffer\(\d+\): fail to malloc mtd driver buffer, error = 38)"));
    EXPECT_FALSE(file_exists(app.path("/tmp/update.message")));
}

TEST_F(RunSequenceTest, FailedReturnToTheStartDirectoryEndsWithResult2)
{
    // An unprivileged run whose start directory loses its search permission while the
    // update runs (the shutdown marker's touch takes it away): going back fails.
    const std::string start = app.path("/start");
    ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
    write_file(app.path("/.sim/bin/touch"),
               "#!/bin/sh\nchmod 000 '" + start + "'\nexec /usr/bin/touch \"$@\"\n", 0755);
    ASSERT_EQ(symlink(kUpdater.c_str(), app.path("/volume1/upd@te/updater").c_str()), 0);
    ASSERT_EQ(system(("chmod -R a+rwX " + app.root()).c_str()), 0);
    ASSERT_EQ(chmod(tavo::sys_root().c_str(), 0755), 0);
    ASSERT_EQ(chown(start.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(start.c_str(), 0700), 0);
    RunResult r = app.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                           "-c", "cd '" + start + "' && exec '" + app.path("/volume1/upd@te/updater") + "' -g"});
    EXPECT_EQ(r.status, 2) << r.err;
    // Written over the longer C:100 record, so a blank of that one stays behind.
    EXPECT_EQ(app.progress(), "R:-2:       ");
    EXPECT_EQ(update_log_texts().back(), "Failed to accomplish the update! (errno = 2)");
}

}  // namespace
