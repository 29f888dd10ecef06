// UTF-8 helpers shared by the library's own source files.
#pragma once

#include <string>
#include <string_view>

namespace tavo {

// Each returns 0, or the error code of the failure without setting the error state, so
// that a caller for whom bad text is not an error (a line test) can go on:
// ERR_UNKNOWN for text that is not valid UTF-8, ERR_OUT_OF_MEMORY, ERR_BAD_PARAMETERS
// for a text too long for ICU's 32-bit lengths. Embedded zero bytes are text.
int utf8_to_utf16(std::string_view in, std::u16string &out);
int utf8_upper(std::string_view in, std::string &out);

}  // namespace tavo
