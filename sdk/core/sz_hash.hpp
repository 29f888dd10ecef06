// Checks shared by the writers of key lines and sections (not part of the C API).
#pragma once

#include "sdk/core/sz_hash.h"

namespace tavo {

// A section line format: "%s", then "=", then "%s", then a newline, and no other conversion.
bool is_section_line_format(const char *format);
// A name that can stand in a header line: no "]" and no newline.
bool is_writable_section_name(const char *name);
// A key that reads back as itself from a key line: no "=" and no newline.
bool is_writable_key(const char *key);
// Every pair of the table can be written as one key line (values without a newline).
bool has_writable_pairs(const SZHASH *hash);

}  // namespace tavo
