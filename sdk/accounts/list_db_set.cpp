// A string list stored as one record of a record database, under a bookkeeping key.
#include <cstdlib>
#include <new>
#include <string>
#include <syslog.h>

#include "sdk/accounts/bdb.h"
#include "sdk/core/sz_list.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

// Packs the list, stores the packed image under the bookkeeping key made from name, and frees the
// image on every path after packing. It returns TAVOBDbSet's result, or -1 when packing fails or
// the key cannot be allocated.
extern "C" int TAVOListDBSet(TAVOBDB *db, const char *name, const SZLIST *list)
{
    if (!db || !name || !list) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    void *image = TAVOListDBPack(list, static_cast<int>(list->cbSize));
    if (!image) {
        syslog(LOG_ERR, "%s (%d): errno=%d, TAVOListDBPack() failed, section[%s]\n", __FILE_NAME__, __LINE__,
               TLIBErrGet(), name);
        return -1;
    }
    int rc = -1;
    try {
        const std::string key = tavo::list_db_key(name);
        // The key length counts its terminator (size() + 1). The stored length is cbSize, the same
        // count the packer was given.
        rc = TAVOBDbSet(db, key.c_str(), static_cast<int>(key.size()) + 1, image, static_cast<int>(list->cbSize));
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
    }
    free(image);
    if (rc != 0)
        syslog(LOG_ERR, "%s (%d): errno=%d, TAVOBDbSet() failed, section[%s]\n", __FILE_NAME__, __LINE__,
               TLIBErrGet(), name);
    return rc;
}
