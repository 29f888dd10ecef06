// Every test process gets a fresh system root, removed again unless TAVO_KEEP_ROOT is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string made;
    if (!getenv("TAVO_SYSROOT")) {
        char tmpl[] = "/tmp/tavo-test-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 2;
        }
        made = tmpl;
        setenv("TAVO_SYSROOT", tmpl, 1);
    }
    int rc = RUN_ALL_TESTS();
    if (!made.empty() && !getenv("TAVO_KEEP_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return rc;
}
