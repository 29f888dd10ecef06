// The error state: the code and place of the last error, and its backtrace, named only
// when printed and printed until the next error or a free.
#include "sdk/core/tlib_err.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(ErrState, KeepsTheLastErrorAndPrintsItsBacktraceUntilFreed)
{
    TLIBErrSetEx(ERR_NOT_FOUND, "here.cpp", 12);
    TLIBErrSetEx(ERR_OPEN_FAILED, "there.cpp", 34);
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
    EXPECT_STREQ(TLIBErrFileGet(), "there.cpp");
    EXPECT_EQ(TLIBErrLineGet(), 34);

    testing::internal::CaptureStdout();
    TLIBErrBacktracePrint();
    TLIBErrBacktracePrint();  // named once, printed again the same
    const std::string twice = testing::internal::GetCapturedStdout();
    const auto lines = std::count(twice.begin(), twice.end(), '\n');
    ASSERT_GT(lines, 0);
    EXPECT_EQ(lines % 2, 0);
    EXPECT_EQ(twice.substr(0, twice.size() / 2), twice.substr(twice.size() / 2));

    TLIBErrBacktraceFree();
    testing::internal::CaptureStdout();
    TLIBErrBacktracePrint();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);  // freeing the backtrace keeps the code
}

}  // namespace
