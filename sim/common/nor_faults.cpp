/*
 * Names the NOR flash request kinds in Op order for plans and count files, with the word vendor
 * standing for place and entry together.
 */
#include "sim/common/nor_faults.hpp"

namespace tavo::sim::nor {

const OpNames &op_names()
{
    static const OpNames names{{"info", "read", "write", "erase", "lock", "unlock", "place", "entry"},
                               {{"vendor", {static_cast<int>(Op::Place), static_cast<int>(Op::Entry)}}},
                               static_cast<int>(Op::Read)};
    return names;
}

const char *op_name(Op op) { return op_names().names[static_cast<size_t>(op)].c_str(); }

}  // namespace tavo::sim::nor
