// Every file operation of an event-log append and shrink, failed or cut short by a
// crash in turn: the log always reads back whole, holds the records it held (less those
// an append discards for room) and the new one only when the call completed, keeps its
// owner and mode, never grows past its size, and a call that did not complete says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/core/event_log.h"
#include "sdk/core/event_log.hpp"
#include "sdk/core/tlib_err.h"
#include "sim/common/virtual_clock.hpp"
#include "tests/support/fault_injector.hpp"
#include "tests/support/fixture.hpp"

using namespace tavo::test;
using tavo::eventlog::Event;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr char kLog[] = "/var/log/conn.log";
constexpr mode_t kMode = 0600;
constexpr uid_t kOwner = 1234;
constexpr gid_t kGroup = 5678;

// Appends to the connection log a record of exactly size bytes (24 header bytes, the
// user "u", then the text).
int append(size_t size, char fill)
{
    const std::string text(size - 25, fill);
    return TAVOLogSet1(3, 1, 0x100, text.c_str(), nullptr, nullptr, nullptr);
}

struct Scenario {
    std::string name;
    int max;                      // the log's configured size
    std::vector<size_t> records;  // the sizes of the records written before, in order
    bool wrapped;                 // whether they leave the ring wrapped
    std::function<int()> op;
    bool appends;                 // adds a record: a crash may leave the room made, not the record
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

std::vector<Scenario> scenarios()
{
    return {
        {"AppendWithRoom", 1024, {100, 100}, false, [] { return append(100, 'n'); }, true},
        // The end marker at the old tail, the oldest records discarded, the record at 16.
        {"AppendThatWraps", 512, {100, 100, 100, 100}, false, [] { return append(100, 'n'); }, true},
        // Discarding runs into the end marker, then through every newer record.
        {"AppendThroughTheEndMarker", 512, {100, 100, 100, 100, 100, 100}, true, [] { return append(350, 'n'); },
         true},
        {"ShrinkALinearLog", 1024, {100, 300, 100, 100}, false, [] { return TAVOLogChangeSize(420, 3); }, false},
        // Records longer than 255 bytes are copied too.
        {"ShrinkAWrappedLog", 1024, {300, 300, 280, 300}, true, [] { return TAVOLogChangeSize(700, 3); }, false},
    };
}

std::vector<Event> events_of(const tavo::eventlog::Ring &r)
{
    std::vector<Event> out;
    for (const auto &[offset, e] : r.records)
        out.push_back(e);
    return out;
}

class EventLogFaults : public ::testing::TestWithParam<std::tuple<Scenario, Fault>> {
protected:
    void SetUp() override
    {
        s_ = std::get<0>(GetParam());
        fault_ = std::get<1>(GetParam());
        remove_tree(rooted("/etc"));
        remove_tree(rooted("/var/log"));
        write_file(rooted("/var/log/.keep"), "");
        write_file(rooted("/etc/tavolog.conf"), std::string("connlogfile=\"") + kLog + "\"\nconnlogfilesize_MAX=\"" +
                                                    std::to_string(s_.max) + "\"\n");
        setenv("USERNAME", "u", 1);
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {kNow, 0}));
        char fill = 'a';
        for (size_t size : s_.records)
            ASSERT_EQ(append(size, fill++), 0);
        ASSERT_EQ(chown(log_.c_str(), kOwner, kGroup), 0);
        fixture_ = read_file(log_);
        before_ = read(fixture_);
        ASSERT_EQ(before_.head > before_.tail, s_.wrapped) << "the fixture is not what the scenario needs";
    }
    void TearDown() override { unsetenv("USERNAME"); }

    // The log as the scenario starts, without what earlier runs left.
    void prepare() const
    {
        ASSERT_TRUE(tavo::sim::set_virtual_clock(tavo::sys_root(), {kNow, 0}));
        const std::string dir = rooted("/var/log");
        for (const std::string &name : files_with_prefix(dir, "conn.log"))
            remove_tree(dir + "/" + name);
        write_file(log_, fixture_, kMode);
        ASSERT_EQ(chown(log_.c_str(), kOwner, kGroup), 0);
    }

    tavo::eventlog::Ring read(const std::string &bytes) const
    {
        tavo::eventlog::Ring r;
        std::string why;
        EXPECT_TRUE(tavo::eventlog::read_ring(bytes, static_cast<uint32_t>(s_.max), r, why)) << why;
        return r;
    }

    // The calls whose failure on the log or its temporary file leaves the change undone
    // (opening and locking the log are retried).
    bool must_fail(const FaultRun &run) const
    {
        const bool on_temporary = run.path.find("/conn.log.") != std::string::npos;
        if (!run.hit || !(on_temporary || run.path.ends_with(kLog)))
            return false;
        // (A read() of the log is stdio's look-ahead after a seek, which it does without.)
        for (const char *call : {"pread64", "write", "pwrite64", "fsync", "fdatasync", "fchmod", "fchown",
                                 "rename", "renameat", "renameat2"})
            if (run.call == call)
                return true;
        return run.call == "openat" && on_temporary;
    }

    Scenario s_;
    Fault fault_ = Fault::Error;
    const std::string log_ = rooted(kLog);
    std::string fixture_;
    tavo::eventlog::Ring before_;
};

TEST_P(EventLogFaults, LogReadsBackWithTheOldOrTheNewRecords)
{
    prepare();
    ASSERT_EQ(s_.op(), 0) << "the call fails without a fault";
    const std::vector<Event> old_events = events_of(before_), new_events = events_of(read(read_file(log_)));
    ASSERT_NE(old_events, new_events);
    // What an append leaves when it stops after making room.
    std::vector<Event> room_made = new_events;
    if (s_.appends)
        room_made.pop_back();

    const FaultPlan plan{.dir = rooted("/var/log"), .fault = fault_};
    const long calls = sweep_faults(
        plan, [&] { prepare(); },
        [&] {
            TLIBErrSet(0);  // a failure must set its own code
            return s_.op();
        },
        [&](const FaultRun &run) {
            ASSERT_TRUE(file_exists(log_)) << run.describe();
            const std::string bytes = read_file(log_);
            EXPECT_LE(bytes.size(), static_cast<size_t>(s_.max)) << run.describe();
            const std::vector<Event> now = events_of(read(bytes));
            const bool is_new = now == new_events;
            EXPECT_TRUE(now == old_events || is_new || now == room_made)
                << run.describe() << ": " << now.size() << " records";
            struct stat st;
            ASSERT_EQ(stat(log_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, kMode) << run.describe();
            EXPECT_EQ(st.st_uid, kOwner) << run.describe();
            EXPECT_EQ(st.st_gid, kGroup) << run.describe();
            // A damaged log is moved aside: no run may take the log for one.
            EXPECT_FALSE(file_exists(log_ + ".damaged")) << run.describe();
            if (run.killed)
                return;
            if (!run.hit) {
                EXPECT_EQ(run.result, 0) << run.describe();
            }
            if (run.result == 0) {
                EXPECT_TRUE(is_new) << run.describe() << ": success reported for an incomplete change";
            } else {
                EXPECT_EQ(run.result, -1) << run.describe();
                EXPECT_NE(run.error_code, 0) << run.describe();
            }
            if (must_fail(run)) {
                EXPECT_EQ(run.result, -1) << run.describe() << ": the failed call was ignored";
            }
            if (run.call != "unlink" && run.call != "unlinkat") {
                EXPECT_TRUE(files_with_prefix(rooted("/var/log"), "conn.log.").empty())
                    << run.describe() << ": temporary file left behind";
            }
        });
    EXPECT_GT(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, EventLogFaults,
                         ::testing::Combine(::testing::ValuesIn(scenarios()),
                                            ::testing::Values(Fault::Error, Fault::Kill)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == Fault::Error ? "_Error" : "_Kill");
                         });

// The settings file that the first record creates appears whole or not at all.
TEST(EventLogSettingsFaults, CreatedSettingsAreWholeOrAbsent)
{
    remove_tree(rooted("/etc"));
    remove_tree(rooted("/var/log"));
    write_file(rooted("/etc/.keep"), "");
    write_file(rooted("/var/log/.keep"), "");
    setenv("USERNAME", "u", 1);
    const std::string conf = rooted("/etc/tavolog.conf");
    auto op = [] { return TAVOLogSet1(3, 1, 0x100, "x", nullptr, nullptr, nullptr); };
    ASSERT_EQ(op(), 0);
    const std::string created = read_file(conf);
    for (Fault fault : {Fault::Error, Fault::Kill}) {
        sweep_faults(
            {.dir = rooted("/etc"), .fault = fault},
            [&] {
                remove_tree(conf);
                for (const std::string &name : files_with_prefix(rooted("/etc"), "tavolog.conf."))
                    remove_tree(rooted("/etc/") + name);
            },
            [&] {
                ::umask(0);
                TLIBErrSet(0);
                return op();
            },
            [&](const FaultRun &run) {
                const bool exists = file_exists(conf);
                EXPECT_TRUE(!exists || read_file(conf) == created) << run.describe();
                struct stat st;
                if (exists && stat(conf.c_str(), &st) == 0) {
                    EXPECT_EQ(st.st_mode & 07777, 0644u) << run.describe();
                }
                if (run.killed)
                    return;
                if (run.result == 0) {
                    EXPECT_TRUE(exists) << run.describe();
                } else {
                    EXPECT_NE(run.error_code, 0) << run.describe();
                }
                // Every operation on the temporary file, and the rename, must succeed.
                const bool on_temporary = run.path.find("/tavolog.conf.") != std::string::npos;
                if (run.hit && ((on_temporary && run.call != "close" && run.call != "unlink" &&
                                 run.call != "newfstatat" && run.call != "fstat") ||
                                run.call.starts_with("rename"))) {
                    EXPECT_EQ(run.result, -1) << run.describe() << ": the failed call was ignored";
                }
                if (run.call != "unlink" && run.call != "unlinkat") {
                    EXPECT_TRUE(files_with_prefix(rooted("/etc"), "tavolog.conf.").empty())
                        << run.describe() << ": temporary file left behind";
                }
            });
    }
    unsetenv("USERNAME");
}

}  // namespace
