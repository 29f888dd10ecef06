// Password hashing inside the library.
#pragma once

#include <string>
#include <string_view>

namespace tavo::hash {

// A new MD5-crypt setting: "$1$" and eight random characters of the crypt alphabet.
// False (ERR_UNKNOWN) when the system has no randomness to give.
bool new_md5_salt(std::string &salt);
// MD5-crypt of password under a setting that starts with "$1$" (a whole stored hash
// serves: its salt is used). False when the crypt library refuses.
bool md5_crypt(const char *password, std::string_view setting, std::string &out);
// The scramble of TAVOStrCrypt over n bytes of any value (out has room for n); the
// same call on its output gives the input back. False when the key cannot be set up.
bool scramble(const unsigned char *in, size_t n, unsigned char *out);
// The 16 bytes of an LM or NT hash as 32 upper-case hexadecimal characters.
std::string hex_upper(const unsigned char *bytes, size_t n);
// The LAN Manager hash of password as hexadecimal text; empty when the board's code page
// setting is missing or of a form this library does not convert to (older builds wrote
// numbers), so that no such hash can be made. 0, or -1 when the setting cannot be read or
// the hash fails.
int lm_hash_text(const char *password, std::string &out);

}  // namespace tavo::hash
