// Every file operation of the settings rewrites, failed or cut short by a crash in turn:
// the file is always the old or the new one, never torn or empty, with its owner and
// mode; a call that did not complete says so; the directory is synced after the rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/kv_file.h"
#include "sdk/core/kv_keys.h"
#include "sdk/core/kv_section.h"
#include "sdk/core/line_edit.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/sz_fixture.hpp"

using namespace tavo::test;

namespace {

constexpr char kName[] = "settings.conf";
constexpr mode_t kMode = 0640;
// An owner and group set on purpose, so a rewrite that ends with different ids shows up in
// expect_owner_and_mode.
constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;

// One parameter: the file before, an edit, and the exact text the edit must leave.
struct Scenario {
    std::string name;
    std::optional<std::string> before;  // none: the file is missing and the call creates it
    // Returns the edit's result. The sweep treats values above 0 as success and below 0 as
    // failure, and expects 0 never to come back.
    std::function<int(const char *path)> op;
    std::string after;
};

// Lets gtest print the scenario's name for a failing parameter instead of dumping its bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// Lines long enough that the matching line lies beyond the first buffer of the stream,
// for the edits that find their line first and then read the file again.
const std::string kX(3000, 'x');
// Each long line is 2 + 3000 + 1 = 3003 bytes, so target= starts at offset 6006.
const std::string kLongLines = "a=" + kX + "\nb=" + kX + "\ntarget=1\nd=" + kX + "\n";

std::vector<Scenario> scenarios()
{
    const std::string &x = kX;
    // In SetKeyValue the commented #b line stays while the second b line is dropped, so the key
    // ends up on one line only.
    return {
        {"SetKeyValue", "a=\"1\"\nb=\"2\"\n#b=\"0\"\nb=\"dup\"\n",
         [](const char *p) { return TLIBFileSetKeyValue(p, "b", "22", "%s=\"%s\"\n"); },
         "a=\"1\"\nb=\"22\"\n#b=\"0\"\n"},
        {"SetKeyValueAppends", "a=1", [](const char *p) { return TLIBFileSetKeyValue(p, "c", "3", nullptr); },
         "a=1\nc=3\n"},
        {"SetKeys", "a=1\nb=2\nc=3\n",
         [](const char *p) {
             Hash set = make_hash({{"a", "10"}, {"d", "4"}});
             Hash remove = make_hash({{"c", ""}});
             // The expected text shows set keys replaced in place, new ones appended and keys in
             // remove dropped.
             return TLIBFileSetKeys(p, set.get(), remove.get(), nullptr);
         },
         "a=10\nb=2\nd=4\n"},
        {"SetSection", "top=1\n[one]\nk=1\n# note\nj=2\n[two]\nk=2\n",
         [](const char *p) {
             Hash pairs = make_hash({{"k", "9"}});
             // Renames section one to uno and sets k. Its j line, absent from pairs, goes while
             // the comment stays, and section two is untouched.
             return ErrTLIBFileSetSection(p, "one", "uno", pairs.get(), nullptr);
         },
         "top=1\n[uno]\nk=9\n# note\n[two]\nk=2\n"},
        {"AddSection", "[one]\nk=1",
         [](const char *p) {
             Hash pairs = make_hash({{"k", "2"}});
             // The input has no final newline; the expected text shows one added before the new
             // section.
             return ErrTLIBFileAddSection(p, "two", pairs.get(), nullptr);
         },
         "[one]\nk=1\n[two]\nk=2\n"},
        {"ReplaceLine", "root:x:0\nuser:x:1\nuser:y:2\n",
         [](const char *p) { return TLIBFileSetLine(p, "user:", "user:z:3", OP_FIND_PREFIX | OP_FIND_LAST); },
         "root:x:0\nuser:x:1\nuser:z:3\n"},
        {"DeleteLine", "root:x:0\nuser:x:1\nuser:y:2\n",
         [](const char *p) { return TLIBFileSetLine(p, "user:", nullptr, OP_FIND_PREFIX); },
         "root:x:0\nuser:y:2\n"},
        {"AddLineAfterPattern", "[global]\n[share]\npath=/x\n",
         [](const char *p) { return TLIBFileAddLine(p, "[share]", "comment=c", OP_ADD_AFTER); },
         "[global]\n[share]\ncomment=c\npath=/x\n"},
        {"AddLineAtTheTail", "0 1 * * * job\n",
         [](const char *p) { return TLIBFileAddLine(p, nullptr, "0 2 * * * other", OP_ADD_TAIL); },
         "0 1 * * * job\n0 2 * * * other\n"},
        {"RemoveKey", "a=1\nb=2\na=3\n", [](const char *p) { return TLIBFileRemoveKey(p, "a"); }, "b=2\n"},
        {"ReplaceSubStr", "path=/old/a\n#/old\n",
         [](const char *p) { return TLIBFileReplaceSubStr(p, "/old", "/new"); }, "path=/new/a\n#/new\n"},
        {"ReplaceLongLine", kLongLines, [](const char *p) { return TLIBFileSetLine(p, "target=", "target=2", 0); },
         "a=" + x + "\nb=" + x + "\ntarget=2\nd=" + x + "\n"},
        {"AddBeforeLongLine", kLongLines, [](const char *p) { return TLIBFileAddLine(p, "target=", "new=1", 0); },
         "a=" + x + "\nb=" + x + "\nnew=1\ntarget=1\nd=" + x + "\n"},
        // Missing files, created under umask 0.
        {"CreateByKeyValue", std::nullopt, [](const char *p) { return TLIBFileSetKeyValue(p, "k", "v", nullptr); },
         "k=v\n"},
        {"CreateByKeys", std::nullopt,
         [](const char *p) {
             Hash set = make_hash({{"k", "v"}});
             // A null remove hash is accepted when only setting keys.
             return TLIBFileSetKeys(p, set.get(), nullptr, nullptr);
         },
         "k=v\n"},
        {"CreateBySetLine", std::nullopt, [](const char *p) { return TLIBFileSetLine(p, "x", "line", 0); }, "line\n"},
        {"CreateByAddLine", std::nullopt, [](const char *p) { return TLIBFileAddLine(p, "x", "line", 0); }, "line\n"},
    };
}

// The calls whose failure leaves the change undone or not durable: the call must fail.
bool must_fail(const std::string &call)
{
    // These calls move the data, set the mode and owner, or do the rename; an injected failure in
    // any of them must give -1. A hit on any other call may still report success, provided the
    // file is the new one.
    for (const char *name : {"open", "openat", "creat", "read", "readv", "pread64", "write", "writev", "pwrite64",
                             "fsync", "fdatasync", "fchmod", "fchown", "rename", "renameat", "renameat2"})
        if (call == name)
            return true;
    return false;
}

// Runs once for each scenario and fault kind. SetUp only records the paths, and prepare rebuilds
// the directory before every injected run.
class SettingsFaults : public ::testing::TestWithParam<std::tuple<Scenario, Fault>> {
protected:
    void SetUp() override
    {
        s_ = std::get<0>(GetParam());
        fault_ = std::get<1>(GetParam());
        dir_ = rooted("/etc");
        path_ = dir_ + "/" + kName;
    }

    void prepare() const
    {
        // Removing the whole directory also clears temporary files a killed run left behind, so
        // runs cannot affect each other.
        remove_tree(dir_);
        std::filesystem::create_directories(dir_);
        if (s_.before) {
            // Mode kMode and owner kOwner:kGroup are set here so a rewrite that keeps neither is
            // caught.
            write_file(path_, *s_.before, kMode);
            ASSERT_EQ(chown(path_.c_str(), kOwner, kGroup), 0);
        }
    }

    // Owner and mode of what is there: the old file's, or a new file's 0644 and ours.
    void expect_owner_and_mode(const FaultRun &run) const
    {
        struct stat st;
        // No file here means a creating scenario stopped before creating it, so there is nothing
        // to check.
        if (stat(path_.c_str(), &st) != 0)
            return;
        const bool created = !s_.before;
        // A created file must be 0644 with umask 0, so its mode comes from the code and not from
        // the umask.
        EXPECT_EQ(st.st_mode & 07777, created ? 0644u : kMode) << run.describe();
        EXPECT_EQ(st.st_uid, created ? geteuid() : kOwner) << run.describe();
        EXPECT_EQ(st.st_gid, created ? getegid() : kGroup) << run.describe();
    }

    Scenario s_;
    Fault fault_ = Fault::Error;
    std::string dir_, path_;
};

TEST_P(SettingsFaults, EndWithTheOldOrTheNewFile)
{
    // The directory fsync is recognised by the canonical path of etc under the root, not by dir_.
    const std::string real_dir = std::filesystem::canonical(rooted("/")).string() + "/etc";
    bool dir_synced = false;
    const FaultPlan plan{.dir = dir_, .fault = fault_};
    // The three lambdas reset the files before a run, perform the edit, and judge the outcome; the
    // return is the number of calls swept.
    const long calls = sweep_faults(
        plan, [&] { prepare(); },
        [&] {
            ::umask(0);  // a created file's mode must not follow it
            return s_.op(path_.c_str());
        },
        [&](const FaultRun &run) {
            const bool exists = file_exists(path_);
            const std::string now = exists ? read_file(path_) : "";
            const bool is_new = exists && now == s_.after;
            // For a creating scenario, "old" means the file is still missing.
            const bool is_old = s_.before ? exists && now == s_.before : !exists;
            EXPECT_TRUE(is_new || is_old) << run.describe() << "\nfile: " << (exists ? now : "(missing)");
            expect_owner_and_mode(run);
            // A killed run returns nothing, so only the file's content, owner and mode are judged.
            if (run.killed)
                return;
            EXPECT_NE(run.result, 0) << run.describe();
            if (run.result > 0) {
                EXPECT_TRUE(is_new) << run.describe() << ": success reported for an incomplete change";
            } else {
                EXPECT_NE(run.error_code, 0) << run.describe();
            }
            // run.hit tells whether the fault actually fired in this run.
            if (run.hit && must_fail(run.call)) {
                EXPECT_EQ(run.result, -1) << run.describe() << ": the failed call was ignored";
            }
            // Temporary files share the prefix settings.conf., and none may remain after a run
            // that was not killed.
            EXPECT_TRUE(files_with_prefix(dir_, std::string(kName) + ".").empty())
                << run.describe() << ": temporary file left behind";
            // A failing directory fsync must come after the rename, so the file is already the new
            // one by then.
            if (run.hit && run.call == "fsync" && run.path == real_dir) {
                dir_synced = true;
                EXPECT_TRUE(is_new) << "the directory is synced after the rename";
            }
        });
    EXPECT_GT(calls, 0);
    // With errors every call returns, so some run must have hit the directory fsync.
    if (fault_ == Fault::Error) {
        EXPECT_TRUE(dir_synced) << "the directory is never synced";
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, SettingsFaults,
                         ::testing::Combine(::testing::ValuesIn(scenarios()),
                                            ::testing::Values(Fault::Error, Fault::Kill)),
                         [](const auto &info) {
                             // Names such as SetKeyValue_Kill keep each instance unique and
                             // readable in the output.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == Fault::Error ? "_Error" : "_Kill");
                         });

// The edits that find their line first read the file again from its start: a failed
// rewind fails the call instead of rewriting the file from wherever the reading stopped.
TEST(SettingsFaultsRewind, FailedRewindFailsTheCallAndLeavesTheFile)
{
    const std::string dir = rooted("/etc");
    const std::string path = dir + "/" + kName;
    // All three edits must pass the two long lines to reach target= before they rewrite.
    const std::function<int()> ops[] = {
        [&] { return TLIBFileSetLine(path.c_str(), "target=", "target=2", 0); },
        [&] { return TLIBFileSetLine(path.c_str(), "target=", nullptr, 0); },
        [&] { return TLIBFileAddLine(path.c_str(), "target=", "new=1", OP_ADD_AFTER); },
    };
    int i = 0;
    for (const auto &op : ops) {
        write_file(path, kLongLines);
        // Only seek calls are targeted, and the 1 selects which one fails.
        const FaultRun run = run_with_fault({.dir = dir, .calls = kCallSeek}, 1, op);
        ASSERT_TRUE(run.hit) << i;
        EXPECT_EQ(run.result, -1) << i;
        EXPECT_EQ(run.error_code, ERR_READ_FAILED) << i;
        // The file must be byte for byte as before, with no rewrite that starts mid-file.
        EXPECT_EQ(read_file(path), kLongLines) << i;
        ++i;
    }
}

}  // namespace
