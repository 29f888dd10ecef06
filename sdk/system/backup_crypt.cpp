// The network-backup hash of a password: traditional DES crypt with a fixed salt.
#include <crypt.h>

#include <cstdio>
#include <cstring>

#include "sdk/core/tlib_internal.hpp"
#include "sdk/system/backup.h"

extern "C" int TAVONetBkpCryptPass(const char *password, char *out, int size)
{
    if (!password || !out || size < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    memset(out, 0, static_cast<size_t>(size));
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    // No method prefix: the first two salt characters select the DES form.
    const char *hash = crypt_r(password, "vkpe", &data);
    if (!hash || hash[0] == '*') {
        syslog(LOG_ERR, "%s(%d): crypt() failed!!", __func__, __LINE__);
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    const int n = snprintf(out, static_cast<size_t>(size), "%s", hash);
    if (n < 0 || n >= size) {
        memset(out, 0, static_cast<size_t>(size));  // a cut hash would never match
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return n;
}
