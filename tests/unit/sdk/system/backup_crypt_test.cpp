#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdk/core/tlib_err.h"
#include "sdk/system/backup.h"

namespace {

TEST(NetBkpCryptPass, TraditionalDesWithTheFixedSalt)
{
    char out[32];
    ASSERT_EQ(TAVONetBkpCryptPass("secret", out, sizeof out), 13);
    // The DES form uses two salt characters, which start the hash.
    EXPECT_EQ(std::string(out, 2), "vk");
    EXPECT_STREQ(out, crypt("secret", "vk"));
    char other[32];
    ASSERT_EQ(TAVONetBkpCryptPass("Secret", other, sizeof other), 13);
    EXPECT_STRNE(out, other);
    // No room for the whole hash: a failure, not a cut hash.
    EXPECT_EQ(TAVONetBkpCryptPass("secret", out, 13), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(TAVONetBkpCryptPass(nullptr, out, sizeof out), -1);
    EXPECT_EQ(TAVONetBkpCryptPass("x", out, -1), -1);
}

}  // namespace
