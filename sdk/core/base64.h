/* Base64 (standard alphabet, "=" padding, one line). */
#ifndef TAVO_SDK_CORE_BASE64_H
#define TAVO_SDK_CORE_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest input whose encoding (4 characters per started group of 3 bytes) fits
 * the 2048-byte static result buffer with its terminator. */
#define BASE64_MAX_INPUT 1533

/* Encodes three-byte groups up to max_len bytes, stopping at a group that starts with
 * a 0 byte. Returns one static buffer, overwritten by the next call; null for null
 * data or input longer than BASE64_MAX_INPUT bytes (ERR_BUFFER_TOO_SMALL). */
const char *SzBase64EncodeOneLine(const void *data, int max_len);
/* Decodes into output (at most *poutsize bytes; *poutsize becomes the bytes written,
 * no terminator). 1 when all of text was valid base64, else 0. */
int TLIBBase64Decode(const char *text, int text_len, void *output, int *poutsize);

#ifdef __cplusplus
}
#endif

#endif
