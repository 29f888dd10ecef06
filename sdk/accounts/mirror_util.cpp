/*
 * Helpers that the name and id mirrors share: a test that a name is plain, the fixed-width key of
 * an id, and a lookup that can copy back the stored name. It also has the scans that find the last
 * id and the first unused one. Failures are reported through the library's error state, and
 * check_exists and first_free_id free each record buffer the database hands back.
 */
#include "sdk/accounts/mirror_util.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/accounts/account_lines.hpp"
#include "sdk/accounts/db_cursor.hpp"
#include "sdk/accounts/db_result.hpp"
#include "sdk/core/unicode.h"

namespace tavo::accounts {

bool plain_name(const char *name, int max_chars)
{
    if (!name || !*name)
        return false;
    const int chars = TLIBUnicodeUTF8StrCountChar(name);
    const size_t len = strlen(name);
    // chars counts UTF-8 characters and len counts bytes, so "Ünï" is 3 characters in 5 bytes and
    // passes a limit of 3; len is used only to reach the last byte.
    if (chars < 1 || chars > max_chars || name[0] == ' ' || name[0] == '-' || name[len - 1] == ' ')
        return false;
    for (const char *p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Every byte from 0x80 up passes, so the character count above is the only check on
        // non-ASCII names.
        if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_' || c == ' ')
            continue;
        return false;
    }
    return true;
}

std::string id_key(int id)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%06d", id);
    // The string keeps snprintf's terminator, so size() includes it. Id 42 gives "000042" and
    // '\0', which is 7 bytes.
    return std::string(buf, strlen(buf) + 1);
}

int check_exists(TAVOBDB *names, const char *key, int key_len, char *name, int size, int not_found_err)
{
    if (!key || key_len <= 0 || (!name && size != 0) || size < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    void *buf = nullptr;
    int len = 0;
    // A failed lookup also returns 0, but without not_found_err.
    const Found there = found_of(TAVOBDbGet(names, key, key_len, &buf, &len));
    if (there != Found::kYes) {
        if (there == Found::kAbsent)
            TLIB_ERR(not_found_err);
        return 0;
    }
    int rc = 1;
    if (name) {
        const auto stored = line_name(std::string_view(static_cast<const char *>(buf), static_cast<size_t>(len)));
        if (!stored) {
            TLIB_ERR(ERR_BAD_FORMAT);
            rc = 0;
        } else if (stored->size() >= static_cast<size_t>(size)) {
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
            rc = 0;
        } else {
            memcpy(name, stored->data(), stored->size());
            name[stored->size()] = '\0';
        }
    }
    free(buf);
    return rc;
}

Step last_id(TAVOBDB *ids, int &id)
{
    Cursor walk(ids, true, Cursor::From::kLast);
    const Step step = walk.next();
    // The key is copied so that atoi sees a terminated string: "000042" gives 42.
    if (step == Step::kRecord)
        id = atoi(std::string(walk.key()).c_str());
    return step;
}

int first_free_id(TAVOBDB *ids, int start, int min, int max, int full_err)
{
    int id = start;
    do {
        void *buf = nullptr;
        int size = 0;
        const std::string key = id_key(id);
        const Found taken = found_of(TAVOBDbGet(ids, key.data(), static_cast<int>(key.size()), &buf, &size));
        free(buf);
        if (taken == Found::kAbsent)
            return id;
        if (taken == Found::kFailed)
            return -1;
        // Wraps from max to min. With start 1000, min 100 and max 1000, the order is 1000, 100,
        // 101, and so on until start comes round again.
        id = id == max ? min : id + 1;
    } while (id != start);
    TLIB_ERR(full_err);
    return -1;
}

}  // namespace tavo::accounts
