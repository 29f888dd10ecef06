// The records a process keeps of a mirror answer a get as the file does: the first
// record of a key that repeats, no record for a key that is only a prefix of another.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "sdk/accounts/bdb_records.hpp"

namespace {

TEST(KeptRecords, AnswerAsTheFileDoes)
{
    using namespace std::string_view_literals;
    tavo::bdb::Records r;
    // In file order; keys carry their terminator, as the mirrors store them.
    r.add("BOB\0"sv, "bob:x:1027");
    r.add("ALICE\0"sv, "alice:x:1026");
    r.add("ALICE\0"sv, "alice:x:9999");  // older record of a key that repeats
    r.add("AL\0"sv, "");
    r.add("#TAVO@SYNC@NSEC"sv, "\x00\x00\x00\x05"sv);
    r.seal();
    const struct {
        std::string_view key;
        std::optional<std::string_view> record;
    } cases[] = {
        {"ALICE\0"sv, "alice:x:1026"sv},
        {"BOB\0"sv, "bob:x:1027"sv},
        {"AL\0"sv, ""sv},
        {"#TAVO@SYNC@NSEC"sv, "\x00\x00\x00\x05"sv},
        {"ALICE"sv, std::nullopt},  // without its terminator
        {"A"sv, std::nullopt},
        {"CAROL\0"sv, std::nullopt},
        {""sv, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(r.find(c.key), c.record) << c.key;
}

}  // namespace
