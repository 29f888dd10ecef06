// The files of a simulated flash device under ROOT/.sim/<name>/ (its state, its bytes,
// its fault plan), guarded by ROOT/.sim/<name>.lock, and how one request runs on them.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/fault_plan.hpp"
#include "sim/common/sim_files.hpp"

namespace tavo::sim {

// ROOT/.sim/<name>: where the device keeps "state", its data file and "faults".
std::string device_dir(const std::string &root, std::string_view name);

// Holds the device's lock, its state text and its open data file for one request or
// one look. A device's own session derives from it and decodes the state.
class DeviceSession {
public:
    DeviceSession(const std::string &root, std::string_view name, std::string_view data_file, bool exclusive);
    ~DeviceSession() { release(); }
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    // False when the lock, the state or the data file could not be had.
    bool opened() const { return data_fd_ >= 0; }
    const std::string &state_text() const { return state_text_; }
    int data_fd() const { return data_fd_; }
    int save_text(std::string_view text) { return replace_state_file(dir_ + "/state", text); }
    // The plan as it stands; a plan that does not parse (never stored) counts as none.
    std::vector<Fault> plan(const OpNames &names) const;
    // Closes the data file and drops the lock.
    void release();

private:
    std::string dir_;
    std::unique_ptr<StateLock> lock_;
    std::string state_text_;
    int data_fd_ = -1;
};

// Counts a request of kind op on node in session s (which has state.counts, plan(),
// save() and release()) and applies the plan: the process dies once the count is
// stored, or the request fails with the plan's errno, or body(s, verdict) serves it.
template <typename Session, typename Body>
auto planned_request(Session &s, int op, int node, Body &&body) -> decltype(body(s, Verdict{}))
{
    const Verdict v = count_request(s.state.counts, s.plan(), op, node);
    if (int rc = s.save(); rc != 0)
        return rc;
    if (v.die) {
        s.release();
        die_now();
    }
    if (v.error)
        return -v.error;
    return body(s, v);
}

// Stores a new fault plan for the device in dir (once it parses) and starts its counts
// again, under the device's lock: 0 or a negative errno.
template <typename Session>
int replace_fault_plan(const std::string &root, const std::string &dir, const OpNames &names, std::string_view plan,
                       std::string *error)
{
    if (!parse_faults(plan, names, error))
        return -EINVAL;
    Session s(root, true);
    if (!s.ok())
        return -ENODEV;
    s.state.counts = Counts{};
    if (replace_state_file(dir + "/faults", plan) != 0)
        return -EIO;
    return s.save();
}

// The device's request counts so far (none when it cannot be read).
template <typename Session>
Counts stored_counts(const std::string &root)
{
    Session s(root, false);
    return s.ok() ? s.state.counts : Counts{};
}

}  // namespace tavo::sim
