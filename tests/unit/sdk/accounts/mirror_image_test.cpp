// Every record the user, group and share mirrors hold, bookkeeping included, is kept as
// an image: the build for the appliance's processor must store the same bytes from the
// same text files (its run fails on any difference with the host's image).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/accounts/bdb.h"
#include "sdk/accounts/group_db.hpp"
#include "sdk/accounts/share_db.hpp"
#include "sdk/accounts/user_db.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"
#include "tests/unit/sdk/accounts/group_share_fixture.hpp"

using namespace tavo::test;

namespace {

struct Record {
    std::string key, data;
};

// Every record of a mirror file in cursor order; the text files' time stamps are left
// out, as they differ from run to run.
std::vector<Record> records(TAVOBDB *db)
{
    std::vector<Record> out;
    void *k = nullptr, *d = nullptr;
    int ks = 0, ds = 0;
    EXPECT_EQ(TAVOBDbCursorSetType(db, TAVOBDB_CURSOR_FIRST), 0);
    while (TAVOBDbCursorGet(db, 0, &k, &ks, &d, &ds) == 0) {
        Record r{std::string(static_cast<char *>(k), ks), std::string(static_cast<char *>(d), ds)};
        if (r.key.rfind("#TAVO@SYNC@", 0) != 0)
            out.push_back(std::move(r));
        TAVOBDbCursorSetType(db, TAVOBDB_CURSOR_NEXT);
    }
    EXPECT_EQ(TLIBErrGet(), ERR_DB_END);
    free(k);
    free(d);
    return out;
}

std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// "file key data" per record, both in hex.
std::string image(const char *file, const std::vector<Record> &recs)
{
    std::string out;
    for (const Record &r : recs)
        out += std::string(file) + " " + hex(r.key) + " " + hex(r.data) + "\n";
    return out;
}

const Record *find(const std::vector<Record> &recs, const std::string &key)
{
    for (const Record &r : recs)
        if (r.key == key)
            return &r;
    return nullptr;
}

}  // namespace

TEST(MirrorImages, SameTextFilesGiveTheSameStoredBytes)
{
    write_groups_and_shares();
    std::string all;

    TAVOUSERDB *users = nullptr;
    ASSERT_EQ(TAVOUserDBOpen(&users), 0);
    const char *const user_files[] = {"user.name", "user.uid", "user.smb", "user.misc", "user.shadow"};
    for (int m = tavo::user::kName; m <= tavo::user::kShadow; ++m) {
        const auto recs = records(tavo::user::mirror(users, static_cast<tavo::user::Mirror>(m)));
        EXPECT_NE(find(recs, std::string("#TAVO@DEPRECATED", 17)), nullptr) << user_files[m];
        all += image(user_files[m], recs);
    }
    const auto by_uid = records(tavo::user::mirror(users, tavo::user::kUid));
    const Record *alice = find(by_uid, tavo::user::uid_key(1026));
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->data, std::string("ALICE", 6));  // the uid mirror names the user
    EXPECT_EQ(TAVOUserDBClose(users), 0);

    TAVOGROUPDB *groups = TAVOGroupDBOpen();
    ASSERT_NE(groups, nullptr);
    const char *const group_files[] = {"group.name", "group.id", "group.desc"};
    for (int m = tavo::group::kName; m <= tavo::group::kDesc; ++m)
        all += image(group_files[m], records(tavo::group::mirror(groups, static_cast<tavo::group::Mirror>(m))));
    // The index line's gid, as a 4-byte big-endian integer.
    const auto by_gid = records(tavo::group::mirror(groups, tavo::group::kId));
    const Record *current = find(by_gid, std::string(tavo::group::kCurrentGidKey, tavo::group::kCurrentGidKeyLen));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->data, std::string("\x00\x01\x00\x01", 4));
    EXPECT_EQ(TAVOGroupDBClose(groups), 0);

    TAVOSHAREDB *shares = TAVOShareDBOpen();
    ASSERT_NE(shares, nullptr);
    const auto share_recs = records(tavo::share::mirror(shares));
    const Record *docs = find(share_recs, std::string("DOCS", 5));
    ASSERT_NE(docs, nullptr);
    PShareRecord unpacked = nullptr;
    ASSERT_EQ(TAVOShareDBUnPack(docs->data.data(), static_cast<int>(docs->data.size()), &unpacked), 0);
    EXPECT_STREQ(unpacked->szPath, "/volume1/docs");
    free(unpacked);
    all += image("share", share_recs);
    EXPECT_EQ(share_db_close(shares), 0);

    keep_image("account_mirrors.txt", all);
}
