/*
 * Tests shell_command, which fills a printf-style format with a list of values and returns the
 * finished command text. On failure it returns an empty string and logs an LOG_ERR line that
 * starts with its first argument. It fails when the text would not fit, when there are too few or
 * too many values, when a value holds a zero byte, or when a plain_word value is not plain. One
 * test runs each built command through /bin/sh and checks that printf got the value back
 * unchanged, wherever %s stands in the quoting.
 */
#include "updater/shell_command.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/fixture.hpp"

using namespace tavo::test;
using tavo::plain_word;
using tavo::shell_command;

namespace {

// What /bin/sh prints for the command.
std::string output_of(const std::string &cmd)
{
    // popen runs the text through /bin/sh, and pclose is the deleter, so the pipe is closed and
    // the child reaped on return. If popen fails, the pointer is null, the loop never reads, and
    // the result is "".
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

TEST(ShellCommand, PlainValuesKeepTheCommandText)
{
    // These values need no change in the spot where they stand: "RedBoot Config" sits inside
    // double quotes, and the unsigned 131072 comes out in decimal.
    EXPECT_EQ(shell_command("op", 256, "/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=%s",
                            {"/volume1/upd@te", "b@ckup", "RedBoot Config", std::string("/dev/mtd4"), 131072u}),
              "/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_RedBoot Config\" of=\"/dev/mtd4\" bs=131072");
    EXPECT_EQ(shell_command("op", 512, "/usr/bin/find %s/ -type d -name @eaStore -exec /bin/chmod -R 777 \"{}\" \\;",
                            {"/var/services/photo"}),
              "/usr/bin/find /var/services/photo/ -type d -name @eaStore -exec /bin/chmod -R 777 \"{}\" \\;");
    // "%%" becomes one percent sign and uses up no value.
    EXPECT_EQ(shell_command("op", 64, "100%% of %s", {"x"}), "100% of x");
}

// Whatever a value holds, the shell hands it over as it is, wherever it stands.
TEST(ShellCommand, EveryValueReachesTheProgramAsData)
{
    // Each value would change the command if pasted in raw: a blank, quotes, $ and backquote
    // expansion, a backslash, ';', a glob, an empty word, a newline, and a single-quote escape
    // sequence.
    const std::string hostile[] = {"a b", "it's", "say \"hi\"", "$HOME `id` $(id)", "back\\slash", "x;rm -rf y",
                                   "*", "", "new\nline", "'\\''"};
    // The four formats put %s bare, in double quotes, in single quotes, and glued between x and y.
    const char *const formats[] = {"printf '[%%s]' %s", "printf '[%%s]' \"%s\"", "printf '[%%s]' '%s'",
                                   "printf '[%%s]' x%sy"};
    for (const std::string &value : hostile) {
        for (const char *fmt : formats) {
            const std::string cmd = shell_command("op", 1024, fmt, {value});
            ASSERT_FALSE(cmd.empty()) << fmt << " " << value;
            // Only the x%sy format puts characters around the value, so only there does the
            // expected output gain x before it and y after it.
            const bool wrapped = std::string(fmt).ends_with("x%sy");
            EXPECT_EQ(output_of(cmd), "[" + (wrapped ? "x" + value + "y" : value) + "]") << cmd;
        }
    }
}

TEST(ShellCommand, CommandsCutOffOrMalformedAreRefused)
{
    // "rm -f " is 6 bytes and dir is 100, so the command is 106 bytes. A size of 107 leaves room
    // for the terminating zero; 106 does not, which is why the first case below logs "longer than
    // 105 bytes".
    const std::string dir(100, 'd');
    EXPECT_EQ(shell_command("op", 107, "rm -f %s", {dir}), "rm -f " + dir);  // 106 bytes and the zero
    struct Case {
        const char *name;
        std::string cmd;
        const char *log;
    };
    // A value inside su -c "..." is read by a second shell, so it must be a plain_word, and "/a b"
    // is refused for its blank.
    const Case cases[] = {
        {"one byte too long", shell_command("Backup", 106, "rm -f %s", {dir}), "Backup: command longer than 105 bytes"},
        {"too few values", shell_command("Backup", 256, "mv %s %s", {"a"}), "Backup: too few values for [mv %s %s]"},
        {"too many values", shell_command("Backup", 256, "rm %s", {"a", "b"}), "Backup: too many values for [rm %s]"},
        {"zero byte", shell_command("Backup", 256, "rm \"%s\"", {std::string("a\0b", 3)}), "Backup: a value with a zero"},
        {"second shell", shell_command("Backup", 256, "su -c \"%s x\"", {plain_word("/a b")}),
         "Backup: [/a b] is not a plain word"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.cmd, "") << c.name;
        EXPECT_TRUE(syslog_has(LOG_ERR, c.log)) << c.name;
    }
    // A plain_word with nothing the second shell would split or expand goes in verbatim, even
    // inside the quoted su -c text.
    EXPECT_EQ(shell_command("op", 256, "su -c \"%s x\"", {plain_word("/usr/bin/psql")}), "su -c \"/usr/bin/psql x\"");
}

}  // namespace
