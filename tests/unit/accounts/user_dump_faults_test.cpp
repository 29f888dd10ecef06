// A user change interrupted at any file operation of its dump, by a crash or a failed
// call: every account file is the old one or the new one, the new ones are those the
// dump renames first, each keeps its owner and mode, no temporary file stays, and the
// mirrors agree with the files that are there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sdk/accounts/user.h"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_err.h"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/accounts/accounts_fixture.hpp"

using namespace tavo::test;

namespace {

struct AccountFile {
    const char *path;
    tavo::user::Mirror mirror;
    mode_t mode;
    uid_t uid;  // owners set when the test runs as root
    gid_t gid;
};

// In the order the dump renames them; owners and modes all different, so that a file
// that took another's shows.
const AccountFile kFiles[] = {
    {"/usr/tavo/etc/private/smbpasswd", tavo::user::kSmb, 0600, 0, 0},
    {"/etc/shadow", tavo::user::kShadow, 0640, 0, 42},
    {"/etc/passwd", tavo::user::kName, 0644, 0, 0},
    {"/etc/tavouser.conf", tavo::user::kMisc, 0604, 7, 8},
};

struct FileState {
    std::string text;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::vector<FileState> snapshot()
{
    std::vector<FileState> out;
    for (const AccountFile &f : kFiles) {
        struct stat st {};
        const std::string path = rooted(f.path);
        if (stat(path.c_str(), &st) != 0)
            ADD_FAILURE() << f.path << " is missing";
        out.push_back({read_file(path), st.st_mode & 07777, st.st_uid, st.st_gid});
    }
    return out;
}

// The line of a file that names the user, without its newline.
std::optional<std::string> line_for(const std::string &text, const std::string &name)
{
    const std::string start = name + ":";
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        if (text.compare(pos, start.size(), start) == 0)
            return text.substr(pos, nl - pos);
        pos = nl + 1;
    }
    return std::nullopt;
}

class UserDumpFaults : public ::testing::TestWithParam<std::tuple<const char *, Fault>> {
protected:
    void SetUp() override
    {
        // Fixed time: the shadow and samba lines carry the day and the time of the change.
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {1700000000, 0}));
        prepare();
        PTAVOUSER alice = nullptr;
        ASSERT_EQ(TAVOUserGet("alice", &alice), 0);
        stored_ = alice;
        // A rename that keeps the stored hash: the new files are the same in every run.
        stored_->szName = new_name_.data();
        old_ = snapshot();
        ASSERT_EQ(TAVOUserSet("alice", stored_), 0);
        new_ = snapshot();
        ASSERT_NE(old_[0].text, new_[0].text);
    }

    void TearDown() override { free(stored_); }

    // The sample accounts with their owners and modes, and mirrors built from them; what
    // an earlier run left (temporary files, mirrors) is gone.
    static void prepare()
    {
        for (const char *dir : {"/etc", "/usr", "/tmp"})
            remove_tree(rooted(dir));
        write_accounts();
        for (const AccountFile &f : kFiles) {
            const std::string path = rooted(f.path);
            ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
            if (geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), f.uid, f.gid), 0);
            }
        }
        TAVOUSERDB *db = nullptr;
        ASSERT_EQ(TAVOUserDBOpen(&db), 0);
        ASSERT_EQ(TAVOUserDBClose(db), 0);
    }

    // Each mirror holds, for both names, the line its file holds (or none), as the next
    // reader of the set sees it.
    static void expect_mirrors_agree(const std::vector<FileState> &now, const FaultRun &run)
    {
        TAVOUSERDB *db = nullptr;
        ASSERT_EQ(TAVOUserDBOpen(&db), 0) << run.describe();
        for (const char *name : {"alice", "dave"}) {
            std::string key;
            ASSERT_TRUE(tavo::user::upper_key(name, key));
            for (size_t i = 0; i < std::size(kFiles); ++i) {
                EXPECT_EQ(tavo::user::get_text(tavo::user::mirror(db, kFiles[i].mirror), key),
                          line_for(now[i].text, name))
                    << kFiles[i].path << " and its mirror, user " << name << run.describe();
            }
        }
        EXPECT_EQ(TAVOUserDBClose(db), 0);
    }

    std::string new_name_ = "dave";
    PTAVOUSER stored_ = nullptr;
    std::vector<FileState> old_, new_;
};

TEST_P(UserDumpFaults, LeaveTheOldOrTheNewFilesInRenameOrder)
{
    const auto [dir, fault] = GetParam();
    const FaultPlan plan{.dir = rooted(dir), .fault = fault};
    const long calls = sweep_faults(
        plan, [] { prepare(); }, [&] { return TAVOUserSet("alice", stored_); },
        [&](const FaultRun &run) {
            const std::vector<FileState> now = snapshot();
            size_t renamed = 0;  // the new files, counted from the first renamed
            while (renamed < now.size() && now[renamed].text == new_[renamed].text)
                ++renamed;
            for (size_t i = 0; i < now.size(); ++i) {
                EXPECT_EQ(now[i].text, i < renamed ? new_[i].text : old_[i].text)
                    << kFiles[i].path << (i < renamed ? "" : " (an earlier file is old)") << run.describe();
                EXPECT_EQ(now[i].mode, old_[i].mode) << kFiles[i].path << run.describe();
                EXPECT_EQ(now[i].uid, old_[i].uid) << kFiles[i].path << run.describe();
                EXPECT_EQ(now[i].gid, old_[i].gid) << kFiles[i].path << run.describe();
            }
            if (!run.killed) {
                for (const AccountFile &f : kFiles) {
                    const std::filesystem::path path(rooted(f.path));
                    EXPECT_TRUE(files_with_prefix(path.parent_path(), path.filename().string() + ".").empty())
                        << "temporary file of " << f.path << " left behind" << run.describe();
                }
                if (run.result == 0) {
                    EXPECT_EQ(renamed, now.size()) << "success reported for an incomplete change" << run.describe();
                } else {
                    EXPECT_NE(run.error_code, 0) << run.describe();
                }
            }
            expect_mirrors_agree(now, run);
        });
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Dump, UserDumpFaults,
                         ::testing::Combine(::testing::Values("/etc", "/usr/tavo/etc/private"),
                                            ::testing::Values(Fault::Error, Fault::Kill)),
                         [](const auto &info) {
                             const std::string dir = std::get<0>(info.param);
                             return std::string(dir == "/etc" ? "Etc" : "Private") +
                                    (std::get<1>(info.param) == Fault::Error ? "_Error" : "_Kill");
                         });

}  // namespace
