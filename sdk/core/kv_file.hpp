// The settings-file reader inside the library, for callers that take a value whole.
#pragma once

#include <functional>
#include <string_view>

namespace tavo {

// Searches the file at path for key as TLIBFileGetKeyValue does (last: OP_FIND_LAST),
// handing each value the search takes to seen, in order. The length plus one of the
// value it ends on, 0 when the key has none there, or -1 (ERR_OPEN_FAILED,
// ERR_READ_FAILED).
int search_key_value(const char *path, const char *key, bool last,
                     const std::function<void(std::string_view value)> &seen);

}  // namespace tavo
