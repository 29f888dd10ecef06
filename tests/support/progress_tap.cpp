#include "tests/support/progress_tap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Each record is "%c:%d:" and six blanks, written whole.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 2 < data_.size()) {
        const size_t end = data_.find(':', pos + 2);
        if (end == std::string::npos)
            break;
        out.push_back(data_.substr(pos, end - pos));
        pos = end + 7;
    }
    return out;
}

}  // namespace tavo::test
