// Checks shared by the writers of key lines and sections (not part of the C API).
#pragma once

#include "sdk/core/sz_hash.h"

namespace tavo {

// A section line format: "%s", then "=", then "%s", then a newline, and no other conversion.
bool is_section_line_format(const char *format);
// A name that can stand in a header line: no "]" and no newline.
bool is_writable_section_name(const char *name);
// Every pair of the table can be written as one key line that reads back (fits_one_key_line)
// at the start of a line: no key starts with '#' or ';' (a comment line) or, as the readers
// of such lines strip a key like a value, with a double quote; in a section none starts
// with "[" either, as readers end the section there.
bool has_writable_pairs(const SZHASH *hash, bool in_section);

}  // namespace tavo

namespace tavo {

// Owns a hash block and frees it on every path.
struct SzHashFree {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};

}  // namespace tavo
