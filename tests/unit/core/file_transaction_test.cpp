// Several files replaced together: all of them new after a commit, all of them old after
// a failure before the commit point, and after a crash anywhere the next caller of
// complete_file_transactions() sees all old or all new files, never a mix.
#include "sdk/core/file_transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// Two folders, so that a crash can fall between them; one target is new.
const std::map<std::string, std::string> kOld = {
    {"/etc/alpha", "alpha 1\n"}, {"/etc/beta", "beta 1\n"}, {"/var/data/gamma", "gamma 1\n"}};
const std::map<std::string, std::string> kNew = {{"/etc/alpha", "alpha 2\n"},
                                                 {"/etc/beta", "beta 2\n"},
                                                 {"/var/data/gamma", "gamma 2\n"},
                                                 {"/var/data/delta", "delta 2\n"}};

void setup()
{
    for (const char *dir : {"/etc", "/var"})
        remove_tree(rooted(dir));
    for (const auto &[path, text] : kOld)
        write_file(rooted(path), text, 0640);
    std::filesystem::create_directories(rooted("/var/data"));
}

int replace_all()
{
    tavo::FileTransaction txn;
    for (const auto &[path, text] : kNew) {
        FILE *out = txn.add(path.c_str(), 0604);
        if (!out || fputs(text.c_str(), out) == EOF)
            return -1;
    }
    return txn.commit();
}

// "old", "new", or "mixed" with the files' contents.
std::string state()
{
    std::string seen;
    bool all_old = true, all_new = true;
    for (const auto &[path, text] : kNew) {
        const std::string now = file_exists(rooted(path)) ? read_file(rooted(path)) : "<none>";
        const auto old = kOld.find(path);
        all_old = all_old && now == (old == kOld.end() ? "<none>" : old->second);
        all_new = all_new && now == text;
        seen += path + "=" + now;
    }
    return all_old ? "old" : all_new ? "new" : "mixed: " + seen;
}

// Commit records; a record that a crash cut short before it was renamed into place
// (".new") is none.
std::vector<std::string> records()
{
    std::vector<std::string> out;
    for (const std::string &name : files_with_prefix(rooted("/etc"), ".tavo_commit."))
        if (!name.ends_with(".new"))
            out.push_back(name);
    return out;
}

std::vector<std::string> temporaries()
{
    std::vector<std::string> out;
    for (const auto &[path, text] : kNew) {
        const std::filesystem::path p(rooted(path));
        for (const std::string &name : files_with_prefix(p.parent_path(), p.filename().string() + "."))
            out.push_back(name);
    }
    return out;
}

TEST(FileTransaction, CommitReplacesEveryFileWithItsOwnModeAndLeavesNothingBehind)
{
    setup();
    ASSERT_EQ(replace_all(), 0);
    EXPECT_EQ(state(), "new");
    EXPECT_EQ(mode_and_owner(rooted("/etc/alpha")).mode, 0640u);
    EXPECT_EQ(mode_and_owner(rooted("/var/data/delta")).mode, 0604u);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(temporaries().empty());
}

TEST(FileTransaction, AnAbandonedTransactionChangesNothing)
{
    setup();
    {
        tavo::FileTransaction txn;
        ASSERT_NE(txn.add("/etc/alpha", 0644), nullptr);
        fputs("half", txn.add("/etc/beta", 0644));
    }
    EXPECT_EQ(state(), "old");
    EXPECT_TRUE(temporaries().empty());
}

TEST(FileTransaction, RefusesWhatItCannotRecord)
{
    setup();
    tavo::FileTransaction txn;
    ASSERT_NE(txn.add("/etc/alpha", 0644), nullptr);
    for (const char *bad : {"etc/beta", "/etc/alpha", "/etc/be\tta", "/etc/be\nta"}) {
        EXPECT_EQ(txn.add(bad, 0644), nullptr) << bad;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS) << bad;
    }
    ASSERT_EQ(txn.commit(), 0);
    EXPECT_EQ(txn.commit(), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(FileTransaction, ARecordThatIsNotOneIsRemovedAndChangesNothing)
{
    setup();
    write_file(rooted("/etc/alpha.ABC123"), "planted\n");
    for (const std::string &text : {std::string("/etc/alpha.ABC123\t/etc/alpha\n"),  // no end line
                                    std::string("/etc/shadow\t/etc/alpha\nend\n")}) {  // not its temporary file
        write_file(rooted("/etc/.tavo_commit.Zz0000"), text, 0600);
        EXPECT_EQ(tavo::complete_file_transactions(), 0);
        EXPECT_EQ(read_file(rooted("/etc/alpha")), "alpha 1\n");
        EXPECT_TRUE(records().empty());
    }
}

// A crash at any file call: the next caller finishes or never sees the change.
TEST(FileTransaction, AfterACrashAnywhereTheNextCallerSeesAllOldOrAllNew)
{
    bool saw_old = false, saw_new = false;
    const FaultPlan plan{.dir = tavo::sys_root(), .fault = Fault::Kill};
    const long calls = sweep_faults(plan, setup, replace_all, [&](const FaultRun &run) {
        EXPECT_EQ(tavo::complete_file_transactions(), 0) << run.describe();
        const std::string s = state();
        EXPECT_TRUE(s == "old" || s == "new") << s << run.describe();
        saw_old = saw_old || s == "old";
        saw_new = saw_new || s == "new";
        EXPECT_TRUE(records().empty()) << run.describe();
    });
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(saw_old && saw_new);
}

// A failed file call anywhere: a call that reports failure changed nothing and left
// nothing behind; one that reports success changed everything.
TEST(FileTransaction, AFailedCallAnywhereEndsAllOldWithFailureOrAllNewWithSuccess)
{
    const FaultPlan plan{.dir = tavo::sys_root(), .fault = Fault::Error, .error = EIO};
    const long calls = sweep_faults(plan, setup, replace_all, [&](const FaultRun &run) {
        EXPECT_EQ(state(), run.result == 0 ? "new" : "old") << run.describe();
        if (run.result != 0) {
            EXPECT_NE(run.error_code, 0) << run.describe();
            EXPECT_TRUE(temporaries().empty()) << run.describe();
        }
        EXPECT_TRUE(records().empty()) << run.describe();
    });
    EXPECT_GT(calls, 0);
}

// One file needs no commit record: a crash or a failure at any call leaves the old or
// the new file, and nothing for the next caller to finish.
TEST(FileTransaction, OneFileIsOldOrNewAfterAnyFault)
{
    const auto replace_one = [] {
        tavo::FileTransaction txn;
        FILE *out = txn.add("/etc/alpha", 0644);
        return out && fputs("alpha 2\n", out) != EOF ? txn.commit() : -1;
    };
    for (const Fault fault : {Fault::Error, Fault::Kill}) {
        const FaultPlan plan{.dir = tavo::sys_root(), .fault = fault};
        const long calls = sweep_faults(plan, setup, replace_one, [&](const FaultRun &run) {
            const std::string now = read_file(rooted("/etc/alpha"));
            EXPECT_TRUE(now == "alpha 1\n" || now == "alpha 2\n") << now << run.describe();
            if (!run.killed) {
                EXPECT_EQ(now == "alpha 2\n", run.result == 0) << run.describe();
            }
            EXPECT_TRUE(records().empty()) << run.describe();
            EXPECT_EQ(mode_and_owner(rooted("/etc/alpha")).mode, 0640u) << run.describe();
        });
        EXPECT_GT(calls, 0);
    }
}

}  // namespace
