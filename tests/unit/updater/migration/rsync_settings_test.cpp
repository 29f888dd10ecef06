// The rsync server's configuration and secrets brought into the new build's form.
#include "updater/migration/rsync_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sdk/core/base64.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

const char kConf[] = "/etc/rsyncd.conf";
const char kSecrets[] = "/etc/rsyncd.secrets";

const ModeOwner kSecretsOwner = {0640, 0, 25};

class RsyncSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/etc"));
        write_file(rooted("/etc/.keep"), "");
        clear_syslog();
    }

    static void put(const char *abs, const std::string &text, mode_t mode, uid_t uid = 1234, gid_t gid = 5678)
    {
        const std::string path = rooted(abs);
        write_file(path, text, mode);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    }
};

// "use chroot = no" goes in before the lock file line when it is missing; the
// configuration is then open to reading, and the secrets always private to the service.
TEST_F(RsyncSettingsTest, ConfGetsNoChrootBeforeTheLockFile)
{
    struct Case {
        std::string before, after;
        mode_t mode_after;
    };
    const Case cases[] = {
        {"uid = root\nuse chroot = no\nlock file = /var/run/rsyncd.lock\n",
         "uid = root\nuse chroot = no\nlock file = /var/run/rsyncd.lock\n", 0644},
        {"uid = root\nlock file = /var/run/rsyncd.lock\nlock file = /tmp/x\n",
         "uid = root\nuse chroot = no\nlock file = /var/run/rsyncd.lock\nlock file = /tmp/x\n", 0644},
        // Nowhere to put it: nothing is inserted, and that is no failure.
        {"uid = root\n", "uid = root\n", 0644},
    };
    for (const Case &c : cases) {
        put(kConf, c.before, 0600);
        put(kSecrets, "root:h1|aGFzaAA=\n", 0600);
        UpdateRsyncdConf();
        EXPECT_EQ(read_file(rooted(kConf)), c.after) << c.before;
        EXPECT_EQ(mode_and_owner(rooted(kConf)), (ModeOwner{c.mode_after, 1234, 5678})) << c.before;
        EXPECT_EQ(mode_and_owner(rooted(kSecrets)), kSecretsOwner) << c.before;
        EXPECT_EQ(read_file(rooted(kSecrets)), "root:h1|aGFzaAA=\n");
        UpdateRsyncdConf();
        EXPECT_EQ(read_file(rooted(kConf)), c.after) << c.before << ": a second run changed the file";
    }
    EXPECT_EQ(captured_syslog(), std::vector<LogLine>{});
}

TEST_F(RsyncSettingsTest, MissingConfStillProtectsTheSecrets)
{
    put(kSecrets, "root:h1|aGFzaAA=\n", 0644);
    UpdateRsyncdConf();
    EXPECT_FALSE(file_exists(rooted(kConf)));
    EXPECT_EQ(mode_and_owner(rooted(kSecrets)), kSecretsOwner);
}

std::string decoded(const std::string &text)
{
    std::string out(text.size(), '\0');
    int size = static_cast<int>(out.size());
    EXPECT_EQ(TLIBBase64Decode(text.data(), static_cast<int>(text.size()), out.data(), &size), 1) << text;
    out.resize(static_cast<size_t>(size));
    return out;
}

// Each secrets line: a second hash already in Base64 stays; one written plain by an old
// build is encoded with its terminator; a line without "|" goes. The file ends private
// to the rsync service, and no diagnostic shows any part of a line.
TEST_F(RsyncSettingsTest, SecretsSecondHashEndsInBase64)
{
    struct Case {
        std::string line;
        std::optional<std::string> kept_as;  // nullopt: the line is dropped
        std::optional<std::string> plain;    // set: B was re-encoded from this
    };
    const Case cases[] = {
        {"root:Ab1|JDEkZzdLcDJMbTkkWXEzLgA=", "root:Ab1|JDEkZzdLcDJMbTkkWXEzLgA=", std::nullopt},
        {"  rsync:Cd2|aGFzaA==\t", "rsync:Cd2|aGFzaA==", std::nullopt},
        {"old:Ef3|$1$g7Kp2Lm9$Yq3RdT8vNx1Wc5Ze0Hb7u.", std::nullopt, "$1$g7Kp2Lm9$Yq3RdT8vNx1Wc5Ze0Hb7u."},
        {"pad:Gh4|ab=c", std::nullopt, "ab=c"},
        {"len:Ij5|abc", std::nullopt, "abc"},
        {"bars:Kl6|x|y", std::nullopt, "x|y"},
        {"\"quoted:Mn7|aGFzaA==\"", std::nullopt, "aGFzaA==\""},
        {"no bar at all", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    std::string before;
    for (const Case &c : cases)
        before += c.line + "\n";
    put(kSecrets, before, 0600, 0, 0);
    CheckAndUpdateRsyncdSecrets();

    const std::string after = read_file(rooted(kSecrets));
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = after.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(after.substr(pos, end - pos));
    size_t at = 0;
    for (const Case &c : cases) {
        if (!c.kept_as && !c.plain)
            continue;
        ASSERT_LT(at, lines.size()) << c.line;
        const std::string &line = lines[at++];
        if (c.kept_as) {
            EXPECT_EQ(line, *c.kept_as);
            continue;
        }
        const std::string head = c.line.substr(0, c.line.find('|') + 1);
        ASSERT_EQ(line.substr(0, head.size()), head) << c.line;
        // The encoder stops at a group that starts with the terminator: the value as a C
        // string is what counts, with at most its terminator after it.
        const std::string value = decoded(line.substr(head.size()));
        EXPECT_TRUE(value == *c.plain || value == *c.plain + std::string(1, '\0')) << c.line;
    }
    EXPECT_EQ(at, lines.size()) << after;
    EXPECT_EQ(mode_and_owner(rooted(kSecrets)), kSecretsOwner);
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "rsyncd.secrets."), std::vector<std::string>{});

    // Once converted, the file stays as it is.
    CheckAndUpdateRsyncdSecrets();
    EXPECT_EQ(read_file(rooted(kSecrets)), after);

    for (const LogLine &l : captured_syslog())
        for (const char *secret : {"Ab1", "Cd2", "Ef3", "g7Kp2Lm9", "aGFzaA", "JDEk", "no bar"})
            EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
}

TEST_F(RsyncSettingsTest, SecretsThatCannotBeOpenedAreLoggedAndLeftAlone)
{
    CheckAndUpdateRsyncdSecrets();
    EXPECT_TRUE(syslog_has(LOG_ERR, "(CheckAndUpdateRsyncdSecrets):"));
    EXPECT_TRUE(syslog_has(LOG_ERR, " fail to open [/etc/rsyncd.secrets]! errno=2/"));
    EXPECT_FALSE(file_exists(rooted(kSecrets)));

    // A directory in its place opens but cannot be read: it stays, nothing is left beside it.
    ASSERT_EQ(mkdir(rooted(kSecrets).c_str(), 0700), 0);
    clear_syslog();
    CheckAndUpdateRsyncdSecrets();
    struct stat st = {};
    ASSERT_EQ(stat(rooted(kSecrets).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(files_with_prefix(rooted("/etc"), "rsyncd.secrets."), std::vector<std::string>{});
    EXPECT_FALSE(captured_syslog().empty());
}

}  // namespace
