// Files in which the simulator keeps its state under the system root (ROOT/.sim/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::sim {

// ROOT/.sim, where the simulated kernel keeps its state.
std::string state_dir(const std::string &root);

// The system-log capture: one record per syslog call, in order.
// Stored as "<priority> <text>\n" with '\\' and newline in the text escaped as "\\\\" and "\\n".
struct SyslogRecord {
    int priority;
    std::string text;
};
void append_syslog_capture(const std::string &root, int priority, std::string_view text);
std::vector<SyslogRecord> read_syslog_capture(const std::string &root);
void clear_syslog_capture(const std::string &root);

}  // namespace tavo::sim
