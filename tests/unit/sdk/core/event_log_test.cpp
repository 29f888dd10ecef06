#include "sdk/core/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/event_log.hpp"
#include "sdk/core/tlib_err.h"
#include "sim/common/sim_config.hpp"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
using tavo::eventlog::Event;
using tavo::eventlog::Ring;

namespace {

constexpr uint32_t kStart = 1700000000;

size_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The connection log (class 3) at a path and size the test chooses.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_tree(rooted("/etc"));
        remove_tree(rooted("/var/log"));
        write_file(rooted("/var/log/.keep"), "");
        write_file(rooted("/etc/.keep"), "");
        clear_syslog();
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {kStart, 0}));
        setenv("USERNAME", "u", 1);
    }
    void TearDown() override { unsetenv("USERNAME"); }

    void configure(int max, const char *path = "/var/log/conn.log")
    {
        write_file(rooted("/etc/tavolog.conf"), std::string("connlogfile=\"") + path +
                                                    "\"\nconnlogfilesize_MAX=\"" + std::to_string(max) + "\"\n");
        max_ = max;
        log_ = rooted(path);
    }

    // Appends a record whose total length is size (24 header bytes, "u", then s1).
    void append(size_t size, char fill = 'x')
    {
        ASSERT_GE(size, 26u);
        const std::string s1(size - 25, fill);
        ASSERT_EQ(TAVOLogSet1(3, 1, 0x100, s1.c_str(), nullptr, nullptr, nullptr), 0) << TLIBErrGet();
    }

    Ring ring() const
    {
        Ring r;
        std::string why;
        EXPECT_TRUE(tavo::eventlog::read_ring(read_file(log_), max_, r, why)) << why;
        return r;
    }
    std::vector<size_t> sizes() const
    {
        std::vector<size_t> out;
        for (const auto &[at, e] : ring().records)
            out.push_back(tavo::eventlog::encode_record(e).size());
        return out;
    }

    int max_ = 0;
    std::string log_;
};

Event event_of(const std::string &s1, uint32_t time = kStart)
{
    Event e;
    e.level = 1;
    e.time = time;
    e.code = 0x100;
    e.user = "u";
    e.text = {s1, "", "", ""};
    return e;
}

TEST_F(EventLogTest, FirstRecordOfANewLogAndItsBytes)
{
    configure(4096);
    ASSERT_EQ(TAVOLogSet1(3, 2, 0x12A00003, "10.0.0.5", "", nullptr, "x"), 0);
    const std::string bytes = read_file(log_);
    const std::string expected_header("TAVO\0\0\0\0\0\0\0\x10\0\0\0\x33", 16);
    // length 35, level 2, time, tag 0, user 1, event, lengths 8 1 0 1, then the texts.
    const std::string expected_record("\0\x23\0\x02\x65\x53\xF1\x00\0\0\0\x01\x12\xA0\0\x03"
                                      "\0\x08\0\x01\0\0\0\x01"
                                      "u10.0.0.5 x",
                                      35);
    EXPECT_EQ(bytes, expected_header + expected_record);
    struct stat st;
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, UserIsTheAppliancesNameOfTheEffectiveUserWithRootAsAdmin)
{
    configure(4096);
    unsetenv("USERNAME");
    const std::string uid = std::to_string(geteuid());
    for (const auto &[name, shown] : std::vector<std::pair<std::string, std::string>>{
             {"root", "admin"}, {"guest", "guest"}}) {
        write_file(rooted("/etc/passwd"), "other:x:" + uid + "1:0::/:/bin/sh\n" + name + ":x:" + uid +
                                              ":0::/root:/bin/sh\n");
        ASSERT_EQ(TAVOLogSet1(3, 1, 1, "a", nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(ring().records.back().second.user, shown);
    }
    remove_tree(rooted("/etc/passwd"));
    ASSERT_EQ(TAVOLogSet1(3, 1, 1, "a", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ring().records.back().second.user, "");
}

TEST_F(EventLogTest, MissingSettingsAreCreatedWithTheSizesTheLibraryUses)
{
    ASSERT_EQ(TAVOLogSet1(1, 1, 0x11800E02, "old", "new", "", ""), 0);
    EXPECT_EQ(read_file(rooted("/etc/tavolog.conf")),
              "syslogfile\t=\t\"/var/log/tavosys.log\"\n"
              "syslogfilesize_MAX\t=\t\"131072\"\n"
              "manlogfile\t=\t\"/var/log/tavoman1.log\"\n"
              "manlogfilesize_MAX\t=\t\"65536\"\n"
              "connlogfile\t=\t\"/var/log/tavoconn.log\"\n"
              "connlogfilesize_MAX\t=\t\"65536\"\n"
              "bkplogfile\t=\t\"/var/log/tavobackup.log\"\n"
              "bkplogfilesize_MAX\t=\t\"65536\"\n"
              "copylogfile\t=\t\"/var/log/tavocopy.log\"\n"
              "copylogfilesize_MAX\t=\t\"65536\"\n"
              "netbkplogfile\t=\t\"/var/log/tavonetbkp.log\"\n"
              "netbkplogfilesize_MAX\t=\t\"65536\"\n"
              "surlogfile\t=\t\"/var/log/tavosur.log\"\n"
              "surlogfilesize_MAX\t=\t\"65536\"\n");
    EXPECT_TRUE(syslog_has(LOG_ERR, "TAVOLogChangeSize : logfile /var/log/tavosys.log not existed"));
    max_ = 131072;
    log_ = rooted("/var/log/tavosys.log");
    ASSERT_EQ(ring().records.size(), 1u);
    EXPECT_EQ(ring().records[0].second.text, (std::array<std::string, 4>{"old", "new", " ", " "}));
    // The second call reads the file it made and keeps the same size.
    std::string big(60000, 'b');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(TAVOLogSet1(2, 1, 1, big.c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ring().records.size(), 2u);  // 131072 holds two of these, not one
}

TEST_F(EventLogTest, ClassesWithoutALogFailWithoutWriting)
{
    configure(4096);
    EXPECT_EQ(TAVOLogSet1(4, 1, 1, "a", nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(syslog_has(LOG_ERR, "logclass error!"));
    for (int cls : {0, 9, -1}) {
        clear_syslog();
        EXPECT_EQ(TAVOLogSet1(cls, 1, 1, "a", nullptr, nullptr, nullptr), -1);
        EXPECT_TRUE(syslog_has(LOG_ERR, "logclass error!")) << cls;
    }
    EXPECT_FALSE(file_exists(log_));
}

TEST_F(EventLogTest, RecordThatJustFitsStaysLinearOneMoreWraps)
{
    // 16 + 100 + 100 = 216; a record of max - 216 - 2 bytes fits before the end.
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        remove_tree(rooted("/var/log/conn.log"));
        configure(400);
        append(100, 'a');
        append(100, 'b');
        append(400 - 216 - 2 + extra, 'c');
        Ring r = ring();
        if (extra == 0) {
            EXPECT_EQ(r.head, 16u);
            EXPECT_EQ(r.tail, 398u);
            EXPECT_EQ(sizes(), (std::vector<size_t>{100, 100, 182}));
        } else {
            // The end marker at the old tail, and the oldest records discarded until
            // their total is larger than the new record: both of them.
            EXPECT_EQ(read_file(log_).substr(216, 2), std::string("\0\0", 2));
            EXPECT_EQ(r.tail, 16u + 183u);
            EXPECT_EQ(sizes(), (std::vector<size_t>{183}));
        }
    }
}

TEST_F(EventLogTest, WrapDiscardsOnlyWhatTheNewRecordNeeds)
{
    configure(400);
    for (int i = 0; i < 6; ++i)
        append(60, static_cast<char>('a' + i));
    // 16 + 6 * 60 = 376: a 60-byte record wraps and discards two records (120 > 60).
    append(60, 'g');
    Ring r = ring();
    EXPECT_EQ(r.head, 136u);
    EXPECT_EQ(r.tail, 76u);
    ASSERT_EQ(r.records.size(), 5u);
    EXPECT_EQ(r.records.front().second.text[0][0], 'c');
    EXPECT_EQ(r.records.back().second.text[0][0], 'g');
    // Wrapped, a record that fits in the gap goes there; one that does not discards more.
    append(50, 'h');
    append(70, 'i');
    EXPECT_EQ(ring().head, 256u);
    EXPECT_EQ(ring().tail, 196u);
}

TEST_F(EventLogTest, RecordThatNeedsTheWholeLogStartsOverAt16)
{
    configure(200);
    append(30);
    append(30);
    append(30);
    append(150, 'z');
    Ring r = ring();
    EXPECT_EQ(r.head, 16u);
    EXPECT_EQ(r.tail, 166u);
    EXPECT_EQ(sizes(), (std::vector<size_t>{150}));
    // Larger than the log can ever hold: refused, the log unchanged.
    const std::string before = read_file(log_);
    EXPECT_EQ(TAVOLogSet1(3, 1, 1, std::string(200, 'y').c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(read_file(log_), before);
}

TEST_F(EventLogTest, TextsBeyondTheRecordLengthAreRefused)
{
    configure(1 << 20);
    const std::string half(32760, 'h');
    EXPECT_EQ(TAVOLogSet1(3, 1, 1, half.c_str(), half.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_FALSE(file_exists(log_));
    // 24 + 1 + 65510 = 65535 is the longest record.
    const std::string longest(65510, 'l');
    ASSERT_EQ(TAVOLogSet1(3, 1, 1, longest.c_str(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ring().records.back().second.text[0], longest);
}

TEST_F(EventLogTest, DamagedHeaderIsKeptAsideAndANewLogStarts)
{
    configure(400);
    struct Case {
        uint32_t head, tail;
    } cases[] = {{8, 16}, {16, 401}, {0xFFFFFFF0, 16}, {500, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        clear_syslog();
        unsigned char h[16] = {'T', 'A', 'V', 'O'};
        tavo::put_be32(h + 8, c.head);
        tavo::put_be32(h + 12, c.tail);
        const std::string damaged(reinterpret_cast<char *>(h), 16);
        write_file(log_, damaged + std::string(100, 'q'), 0600);
        append(50);
        EXPECT_EQ(read_file(log_ + ".damaged"), damaged + std::string(100, 'q'));
        EXPECT_EQ(sizes(), (std::vector<size_t>{50}));
        EXPECT_TRUE(syslog_has(LOG_ERR, "/var/log/conn.log is damaged"));
    }
}

TEST_F(EventLogTest, OtherMagicIsReinitialisedInPlace)
{
    configure(400);
    write_file(log_, std::string("XAVO\x01\x02\x03\x04", 8) + std::string(300, 'q'), 0644);
    append(50);
    const std::string bytes = read_file(log_);
    EXPECT_EQ(bytes.substr(0, 8), std::string("TAVO\x01\x02\x03\x04", 8));  // reserved kept
    EXPECT_EQ(sizes(), (std::vector<size_t>{50}));
    struct stat st;
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, ALockHeldElsewhereFailsAfterTenRetriesWithoutWriting)
{
    configure(400);
    append(50);
    const std::string before = read_file(log_);
    int fd = open(log_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(TAVOLogSet1(3, 1, 1, "a", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_LOCK_FAILED);
    close(fd);
    EXPECT_EQ(read_file(log_), before);
    // Ten one-second waits on the simulated clock.
    EXPECT_EQ(tavo::sim::virtual_clock(tavo::sys_root()), (tavo::sim::ClockTime{kStart + 10, 0}));
}

TEST_F(EventLogTest, ChangeSizeShrinksTheConfiguredLogKeepingEveryRecordThatFits)
{
    configure(2000, "/var/log/elsewhere.log");
    std::vector<size_t> appended = {100, 300, 40, 600, 260, 50};
    for (size_t s : appended)
        append(s);
    ASSERT_EQ(file_size(log_), 16 + 1350u);
    // A log left readable by others (by another writer, or an old build): the shrunk
    // log is private, as every log the library writes.
    ASSERT_EQ(chmod(log_.c_str(), 0644), 0);
    struct Case {
        int max;
        std::vector<size_t> kept;
    } cases[] = {
        {2000, {100, 300, 40, 600, 260, 50}},  // nothing to do
        {1366, {100, 300, 40, 600, 260, 50}},
        {1365, {300, 40, 600, 260, 50}},
        {1000, {40, 600, 260, 50}},
        {926, {600, 260, 50}},
        {925, {260, 50}},
        {20, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        ASSERT_EQ(TAVOLogChangeSize(c.max, 3), 0) << TLIBErrGet();
        EXPECT_EQ(sizes(), c.kept);
        EXPECT_EQ(ring().head, 16u);
        EXPECT_LE(file_size(log_), static_cast<size_t>(std::max(c.max, 16)));
        EXPECT_EQ(mode_and_owner(log_).mode, c.kept.size() == appended.size() ? 0644u : 0600u);
    }
    EXPECT_FALSE(file_exists(rooted("/var/log/tavoconn.log")));
    EXPECT_EQ(files_with_prefix(rooted("/var/log"), "elsewhere.log."), std::vector<std::string>{});
    // A class whose log does not exist yet is no failure.
    EXPECT_EQ(TAVOLogChangeSize(100, 5), 0);
    EXPECT_TRUE(syslog_has(LOG_ERR, "TAVOLogChangeSize : logfile /var/log/tavobackup.log not existed"));
    EXPECT_EQ(TAVOLogChangeSize(100, 4), 0);
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The same calls give the same bytes on every host (this test also runs on the
// big-endian target): a ring that has wrapped once, with its end marker.
TEST_F(EventLogTest, FileBytesAreTheSameOnEveryHost)
{
    configure(160);
    const size_t sizes[] = {40, 50, 30, 45, 30};
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(tavo::sim::advance_virtual_clock(tavo::sys_root(), 61, 0));
        append(sizes[i], static_cast<char>('a' + i));
    }
    // Head 106 (record c), tail 91; d and e from 16, stale bytes of b, the marker at 136.
    EXPECT_EQ(hex(read_file(log_)),
              "5441564f000000000000006a0000005b"
              "002d00016553f1f400000001000001000014000000000000756464646464646464646464646464646464646464"
              "001e00016553f23100000001000001000005000000000000756565656565"
              "626262626262626262626262626262"
              "001e00016553f1b700000001000001000005000000000000756363636363"
              "0000");
}

// Random records and sizes against the list of what was appended: after every step
// the ring reads back from head to tail as the newest records, without a gap, within
// its size, and holds about as much as fits.
TEST_F(EventLogTest, RandomRecordsAndSizesAgainstAReference)
{
    std::mt19937 rng(11);
    std::vector<Event> appended;
    int max = 1500;
    configure(max);
    constexpr size_t kLongest = 320;
    bool settled = true;  // false from a change of size until the ring wraps again
    uint32_t prev_tail = 0;
    for (int step = 0; step < 500; ++step) {
        SCOPED_TRACE(step);
        if (rng() % 40 == 0) {
            max = 800 + static_cast<int>(rng() % 2200);
            settled = false;
            configure(max);  // the next record first shrinks the log to this size
        }
        // Mostly short records, some longer than 255 bytes.
        const size_t size = rng() % 8 == 0 ? 256 + rng() % (kLongest - 255) : 26 + rng() % 60;
        const std::string s1(size - 25, static_cast<char>('a' + step % 26));
        ASSERT_TRUE(tavo::sim::advance_virtual_clock(tavo::sys_root(), 1, 0));
        ASSERT_EQ(TAVOLogSet1(3, 1, 0x100, s1.c_str(), nullptr, nullptr, nullptr), 0) << TLIBErrGet();
        appended.push_back(event_of(s1, kStart + step + 1));

        const std::string bytes = read_file(log_);
        ASSERT_LE(bytes.size(), static_cast<size_t>(max));
        Ring r;
        std::string why;
        ASSERT_TRUE(tavo::eventlog::read_ring(bytes, max, r, why)) << why;
        ASSERT_GE(r.head, 16u);
        ASSERT_GE(r.tail, 16u);
        ASSERT_LE(r.head, static_cast<uint32_t>(max));
        ASSERT_LE(r.tail, static_cast<uint32_t>(max));
        ASSERT_FALSE(r.records.empty());
        size_t held = 0;
        for (size_t i = 0; i < r.records.size(); ++i) {
            ASSERT_EQ(r.records[i].second, appended[appended.size() - r.records.size() + i]);
            held += tavo::eventlog::encode_record(r.records[i].second).size();
        }
        // Once full, what is free is at most the end that the wrapping record did not fit
        // into and the room left by the last record discarded.
        settled = settled || r.tail < prev_tail;  // wrapped under the new size
        prev_tail = r.tail;
        if (r.records.size() < appended.size() && settled) {
            ASSERT_GE(held + 16 + 2 * kLongest + 2, static_cast<size_t>(max));
        }
    }
}

TEST_F(EventLogTest, ProcessesAppendingAndShrinkingAtOnceLeaveNoGap)
{
    configure(1 << 20);
    // Real time: a writer that finds the log locked really waits before it tries again.
    ASSERT_TRUE(tavo::sim::set_setting(tavo::sys_root(), "clock", ""));
    constexpr int kWriters = 3, kRecords = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters + 1; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            if (w == kWriters) {
                // Drops the oldest record over and over while the others write.
                for (int i = 0; i < 15; ++i) {
                    struct stat st;
                    if (stat(log_.c_str(), &st) == 0 && st.st_size > 16)
                        failures += TAVOLogChangeSize(static_cast<int>(st.st_size) - 1, 3) != 0;
                }
            } else {
                for (int i = 0; i < kRecords; ++i) {
                    const std::string text = std::to_string(i);
                    failures += TAVOLogSet1(3, 1, static_cast<unsigned>(w), text.c_str(), nullptr,
                                            nullptr, nullptr) != 0;
                }
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The shrinks drop the oldest records only (how many depends on what was written
    // between a shrinker's look at the size and its shrink): each writer's records that
    // are left are the last ones it wrote, in order, with none missing in between.
    const Ring left = ring();
    ASSERT_FALSE(left.records.empty());
    std::vector<std::vector<int>> seen(kWriters);
    for (const auto &[at, e] : left.records)
        seen[e.code].push_back(std::stoi(e.text[0]));
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(w);
        if (seen[w].empty())
            continue;
        EXPECT_EQ(seen[w].back(), kRecords - 1);
        for (size_t i = 1; i < seen[w].size(); ++i)
            EXPECT_EQ(seen[w][i], seen[w][i - 1] + 1);
    }
}

}  // namespace
