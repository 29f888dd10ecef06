// The line forms of the account files: what each field is, round trips, and lines of
// the wrong form.
#include "sdk/accounts/account_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavo::accounts;

// A line with exactly its fields comes back byte for byte, and its named fields are the
// ones a reader of the file expects.
TEST(AccountLineForm, CompleteLinesRoundTripWithNamedFields)
{
    const std::string passwd = "alice:x:1030:100:Alice\\x3aB:/var/services/homes/alice:/bin/csh";
    const PasswdLine p = PasswdLine::parse(passwd);
    EXPECT_TRUE(p.complete());
    EXPECT_EQ(p.name, "alice");
    EXPECT_EQ(p.uid, "1030");
    EXPECT_EQ(p.gid, "100");
    EXPECT_EQ(p.home, "/var/services/homes/alice");
    EXPECT_EQ(p.shell, "/bin/csh");
    EXPECT_EQ(p.format(), passwd);

    const std::string shadow = "alice:$1$salt$hash:19700:0:99999:7::20000:";
    const ShadowLine s = ShadowLine::parse(shadow);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.hash, "$1$salt$hash");
    EXPECT_EQ(s.last_change, "19700");
    EXPECT_EQ(s.max_age, "99999");
    EXPECT_EQ(s.expire, "20000");
    EXPECT_EQ(s.reserved, "");
    EXPECT_EQ(s.format(), shadow);

    const std::string smb = "alice:1030:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:0123456789ABCDEF0123456789ABCDEF:[U          ]:LCT-65000000:";
    const SmbLine m = SmbLine::parse(smb);
    EXPECT_TRUE(m.complete());
    EXPECT_EQ(m.uid, "1030");
    EXPECT_EQ(m.nt_hash, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(m.flags, "[U          ]");
    EXPECT_EQ(m.last_change, "LCT-65000000");
    EXPECT_EQ(m.format(), smb);

    const PrivilegeLine v = PrivilegeLine::parse("alice:11:alice@example.org");
    EXPECT_EQ(v.privilege, "11");
    EXPECT_EQ(v.mail, "alice@example.org");
    EXPECT_EQ(v.format(), "alice:11:alice@example.org");

    const std::string group = "staff:x:1001:alice,bob";
    const GroupLine g = GroupLine::parse(group);
    EXPECT_TRUE(g.complete());
    EXPECT_EQ(g.gid, "1001");
    EXPECT_EQ(g.member_list(), (std::vector<std::string_view>{"alice", "bob"}));
    EXPECT_EQ(g.format(), group);

    const GroupDescLine d = GroupDescLine::parse("staff:the team: all of it");
    EXPECT_EQ(d.name, "staff");
    EXPECT_EQ(d.description, "the team: all of it");
    EXPECT_EQ(d.format(), "staff:the team: all of it");
}

// A line formed from fields is the form the file holds, with every ':' in its place.
TEST(AccountLineForm, LinesFormedFromFields)
{
    EXPECT_EQ((PasswdLine{"bob", "x", "1031", "100", "", "/var/services/homes/bob", "/bin/csh"}.format()),
              "bob:x:1031:100::/var/services/homes/bob:/bin/csh");
    EXPECT_EQ((ShadowLine{"bob", "h", "19700", "0", "99999", "7", "", "", ""}.format()), "bob:h:19700:0:99999:7:::");
    EXPECT_EQ((SmbLine{"bob", "1031", "L", "N", "[U          ]", "LCT-00000001", ""}.format()),
              "bob:1031:L:N:[U          ]:LCT-00000001:");
    EXPECT_EQ((PrivilegeLine{"bob", "3", ""}.format()), "bob:3:");
    EXPECT_EQ((GroupLine{"empty", "x", "1002", ""}.format()), "empty:x:1002:");
    EXPECT_EQ(GroupLine::join_members({"nobody", "admin", "nobody"}), "nobody,admin,nobody");
    EXPECT_EQ(IndexLine::format("_@UID__INDEX@_", 1031), "#$_@UID__INDEX@_$1031$");
}

// Lines of the wrong form: parse keeps what there is and says how many fields the line
// has, so that each reader applies its own rule.
TEST(AccountLineForm, MalformedLinesKeepTheirFieldCount)
{
    struct Case {
        const char *line;
        size_t fields;
        bool passwd_complete, has_uid, has_ids;
    } cases[] = {
        {"", 1, false, false, false},
        {"alice", 1, false, false, false},
        {"alice:x:1030", 3, false, true, false},
        {"alice:x:1030:100", 4, false, true, true},
        {"alice:x:1030:100:d:/h:/bin/sh:extra", 8, false, true, true},
        {":x:1030:100:d:/h:/bin/sh", 7, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const PasswdLine p = PasswdLine::parse(c.line);
        EXPECT_EQ(p.fields, c.fields);
        EXPECT_EQ(p.complete(), c.passwd_complete);
        EXPECT_EQ(p.has_uid(), c.has_uid);
        EXPECT_EQ(p.has_ids(), c.has_ids);
    }
    // The fields a short line does not have are empty.
    const PasswdLine short_line = PasswdLine::parse("alice:x");
    EXPECT_EQ(short_line.password, "x");
    EXPECT_TRUE(short_line.uid.empty() && short_line.shell.empty());

    EXPECT_FALSE(ShadowLine::parse("alice:h:1:0:99999:7::").complete());  // 8 fields
    EXPECT_FALSE(SmbLine::parse("alice:1030:L:N:[U]:LCT-0").complete());  // 6 fields
    EXPECT_FALSE(GroupLine::parse("staff:x:1001").complete());
    EXPECT_TRUE(GroupLine::parse("staff:x:1001").has_gid());
    EXPECT_FALSE(GroupLine::parse("staff:x:1001:a:b").complete());
    EXPECT_FALSE(PrivilegeLine::parse("alice").has_privilege());
    EXPECT_TRUE(PrivilegeLine::parse("alice:3").has_privilege());
    EXPECT_TRUE(PrivilegeLine::parse("alice:3").mail.empty());

    // Members keep empty entries between commas; an empty field has none.
    EXPECT_TRUE(GroupLine::parse("g:x:1:").member_list().empty());
    EXPECT_EQ(GroupLine::parse("g:x:1:a,,b,").member_list(), (std::vector<std::string_view>{"a", "", "b", ""}));

    // A description line without ':' has no description, and stays so.
    const GroupDescLine bare = GroupDescLine::parse("staff");
    EXPECT_FALSE(bare.has_description);
    EXPECT_EQ(bare.format(), "staff");
    EXPECT_EQ(GroupDescLine::parse("staff:").format(), "staff:");

    EXPECT_EQ(line_name("alice:x"), std::optional<std::string_view>("alice"));
    EXPECT_EQ(line_name(":x"), std::optional<std::string_view>(""));
    EXPECT_EQ(line_name("# comment"), std::nullopt);
}

TEST(AccountLineForm, NumbersAndIndexLines)
{
    EXPECT_EQ(field_number("", -1), -1);
    EXPECT_EQ(field_number("1030", -1), 1030);
    EXPECT_EQ(field_number("12abc", -1), 12);
    EXPECT_EQ(field_number("abc", -1), 0);

    struct Case {
        const char *line;
        std::optional<long> value;
        bool holds;
    } cases[] = {
        {"#$_@UID__INDEX@_$1031$", 1031, true},
        {"  #$_@UID__INDEX@_$7$ trailing", 7, true},
        {"#$_@UID__INDEX@_$1031", std::nullopt, true},  // no closing '$'
        {"#$_@UID__INDEX@_$$", std::nullopt, true},
        {"#$_@UID__INDEX@_$x1$", std::nullopt, true},
        {"#$_@GID__INDEX@_$1031$", std::nullopt, false},
        {"alice:3:", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(IndexLine::value(c.line, "_@UID__INDEX@_"), c.value);
        EXPECT_EQ(IndexLine::holds(c.line, "_@UID__INDEX@_"), c.holds);
    }
}

}  // namespace
