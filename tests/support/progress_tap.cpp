#include "tests/support/progress_tap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "tests/support/fixture.hpp"
#include "updater/report.h"

namespace tavo::test {

ProgressTap::ProgressTap() : path_(rooted(UPDT_PROGRESS_FILE))
{
    mkdir(rooted("/tmp").c_str(), 0755);
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0644) != 0)
        throw std::runtime_error("cannot make the progress FIFO " + path_);
    // Opened first for reading without waiting, so that writers never block.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

ProgressTap::~ProgressTap()
{
    close(fd_);
    unlink(path_.c_str());
}

std::vector<std::string> ProgressTap::records()
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0)
        data_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    const std::regex record("([APCR]:-?[0-9]+):      ");
    for (std::sregex_iterator it(data_.begin(), data_.end(), record), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

}  // namespace tavo::test
