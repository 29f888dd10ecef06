// TLIBProcExec with any number of arguments (not part of the C API).
#pragma once

#include <vector>

namespace tavo {

// Runs program with args as TLIBProcExec does; the same results.
int proc_exec(const char *program, const std::vector<const char *> &args);

}  // namespace tavo
