// Every progress record a test's own process writes, in order: while a tap lives, the
// progress file is a FIFO that it reads.
#pragma once

#include <string>
#include <vector>

namespace tavo::test {

class ProgressTap {
public:
    ProgressTap();
    ~ProgressTap();
    ProgressTap(const ProgressTap &) = delete;
    ProgressTap &operator=(const ProgressTap &) = delete;

    // The records so far as "P:60", "C:0", ...
    std::vector<std::string> records();

private:
    std::string path_;
    std::string data_;
    int fd_ = -1;
};

}  // namespace tavo::test
