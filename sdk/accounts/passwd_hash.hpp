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

}  // namespace tavo::hash
