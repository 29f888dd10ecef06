// Every 'P' progress record a test's own process writes while a tap lives, read from the
// progress file each time its writer lets go of the lock (the record is complete by then).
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

    std::vector<int> values() const { return values_; }

private:
    void take(int fd);

    std::string path_;
    std::vector<int> values_;
};

}  // namespace tavo::test
