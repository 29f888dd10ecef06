// The request kinds of the simulated NOR flash, as its fault plan and counts name them
// (the plan itself: sim/common/fault_plan.hpp).
#pragma once

#include "sim/common/fault_plan.hpp"

namespace tavo::sim::nor {

using tavo::sim::Counts;
using tavo::sim::kMaxNodes;

// Requests the flash counts, per device node.
enum class Op { Info, Read, Write, Erase, Lock, Unlock, Place, Entry };
constexpr int kOpCount = 8;
static_assert(kOpCount <= kMaxOps);
const char *op_name(Op op);
// The names above, and "vendor" for the two vendor requests (place and entry).
const OpNames &op_names();

}  // namespace tavo::sim::nor
