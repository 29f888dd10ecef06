// The stamp that says a mirror set is current (the first file's, which a change forgets
// first) may reach the disk only after every record of the change: a power cut keeps
// any unsynced write or loses it, so a stamp written beside unsynced records could make
// a torn set pass for current. Kills cannot show that, so the order is read from the
// calls themselves: the mirror writes and syncs of one add, traced by killing the add at
// each in turn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "sdk/accounts/user.h"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/accounts_fixture.hpp"

using namespace tavo::test;

namespace {

const char *const kMirrors[] = {".name.0959", ".uid.0959", ".smb.0959", ".misc.0959", ".shadow.0959"};

// Sample accounts and enough users that a mirror spans several pages (the new user's
// record lands on another than the stamps), with their mirrors built.
void setup()
{
    AccountFiles files = sample_accounts();
    for (int i = 0; i < 400; ++i) {
        const std::string name = "user" + std::to_string(i), uid = std::to_string(2000 + i);
        files.passwd += name + ":x:" + uid + ":100::/var/services/homes/" + name + ":/bin/sh\n";
        files.shadow += name + ":" + kSampleHash + ":17000:0:99999:7:::\n";
        files.misc += name + ":0:\n";
        files.smb += name + ":" + uid + ":" + kSampleLm + ":" + kSampleNt + ":[U          ]:LCT-5F000000:\n";
    }
    write_accounts(files);
    TAVOUSERDB *db = nullptr;
    ASSERT_EQ(TAVOUserDBOpen(&db), 0);
    ASSERT_EQ(TAVOUserDBClose(db), 0);
}

int add_zed()
{
    std::string name = "zed", pw = "Secret1", empty;
    TAVOUSER u{};
    u.szName = name.data();
    u.szPasswd = pw.data();
    u.uid = -1;
    u.gid = -1;
    u.szDescription = empty.data();
    u.szMail = empty.data();
    u.expireDay = -1;
    return TAVOUserSet(nullptr, &u);
}

struct Call {
    bool sync;          // else a write
    std::string file;   // the mirror's suffix
};

// The writes and syncs of the mirror files that one add makes, in order.
std::vector<Call> mirror_calls()
{
    const FaultPlan plan{.dir = rooted("/tmp"), .fault = Fault::Kill, .calls = kCallWrite | kCallSync};
    std::vector<Call> out;
    for (long n = 1;; ++n) {
        setup();
        const FaultRun run = run_with_fault(plan, n, add_zed);
        EXPECT_TRUE(run.trouble.empty()) << run.describe();
        if (!run.hit || !run.trouble.empty())
            return out;
        for (const char *m : kMirrors)
            if (run.path.ends_with(m))
                out.push_back({run.call.find("sync") != std::string::npos, m});
    }
}

ino_t inode(const char *suffix)
{
    struct stat st;
    return stat((rooted("/tmp/.db.user") + suffix).c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(MirrorStamps, TheSetsStampIsWrittenOnlyAfterEveryOtherWriteOfTheChangeWasSynced)
{
    const std::vector<Call> calls = mirror_calls();
    size_t stamp = calls.size();  // the first file's last write
    std::set<std::string> written;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!calls[i].sync) {
            written.insert(calls[i].file);
            if (calls[i].file == kMirrors[0])
                stamp = i;
        }
    }
    ASSERT_LT(stamp, calls.size());
    EXPECT_EQ(written.size(), std::size(kMirrors));  // an add changes every mirror
    for (size_t i = 0; i < stamp; ++i) {
        if (calls[i].sync)
            continue;
        bool synced = false;
        for (size_t j = i + 1; j < stamp && !synced; ++j)
            synced = calls[j].sync && calls[j].file == calls[i].file;
        EXPECT_TRUE(synced) << "write " << i << " to " << calls[i].file << " is not synced before the stamp (call "
                            << stamp << ")";
    }
}

TEST(MirrorStamps, AStoredChangeLeavesTheSetCurrent)
{
    setup();
    ASSERT_EQ(add_zed(), 0);
    std::vector<ino_t> before;
    for (const char *m : kMirrors)
        before.push_back(inode(m));
    PTAVOUSER u = nullptr;
    ASSERT_EQ(TAVOUserGet("zed", &u), 0);
    free(u);
    for (size_t i = 0; i < std::size(kMirrors); ++i)
        EXPECT_EQ(inode(kMirrors[i]), before[i]) << kMirrors[i] << " was rebuilt";
}

}  // namespace
