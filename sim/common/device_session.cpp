/*
 * Opens a device's lock, then its state text, then its data file. Any failure stops the
 * constructor early, leaving data_fd_ at -1 so that opened() reports false.
 */
#include "sim/common/device_session.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tavo::sim {

std::string device_dir(const std::string &root, std::string_view name)
{
    return state_dir(root) + "/" + std::string(name);
}

DeviceSession::DeviceSession(const std::string &root, std::string_view name, std::string_view data_file,
                             bool exclusive)
    : dir_(device_dir(root, name)), lock_(std::make_unique<StateLock>(root, name, exclusive))
{
    if (!lock_->held() || !read_whole_file(dir_ + "/state", state_text_))
        return;
    data_fd_ = open((dir_ + "/" + std::string(data_file)).c_str(), O_RDWR | O_CLOEXEC);
}

std::vector<Fault> DeviceSession::plan(const OpNames &names) const
{
    std::string text;
    // A missing faults file, or one that does not parse, gives an empty plan.
    auto parsed = read_whole_file(dir_ + "/faults", text) ? parse_faults(text, names, nullptr) : std::nullopt;
    return parsed ? *parsed : std::vector<Fault>{};
}

void DeviceSession::release()
{
    if (data_fd_ >= 0)
        close(data_fd_);
    data_fd_ = -1;
    // Resetting lock_ drops the lock after the file is closed; a second call does nothing more.
    lock_.reset();
}

}  // namespace tavo::sim
