/*
 * String helpers behind the C API. The split functions push tokens onto a PSZLIST through
 * TLIBSzListPush. The trim, replace and colon functions build their result first and then write it
 * with place, so output may overlap the source wherever each function allows it. TLIBStrJoin and
 * TAVOCheckAndRealloc grow caller-owned malloc buffers and keep the size the caller passes with
 * them up to date. Each failure is reported through TLIB_ERR and a -1 return.
 */
#include "sdk/core/str_util.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/core/line_io.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

// Splits str at every delimiter character; keep_empty decides whether empty tokens count.
int split(const char *str, const char *delimiters, PSZLIST *pplist, bool keep_empty)
{
    if (!str || !delimiters || !pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        // Pushing may grow the list, so tokens are taken from a private copy.
        const std::string copy = str;
        std::string token;
        int pushed = 0;
        size_t start = 0;
        while (true) {
            // Example with delimiter ",": "a,,b" gives "a", "", "b", so TLIBStrTok pushes 2 tokens
            // and TLIBStrSep 3. An empty str still yields one empty token, which only TLIBStrSep
            // pushes.
            size_t end = copy.find_first_of(delimiters, start);
            token.assign(copy, start, end == std::string::npos ? std::string::npos : end - start);
            if (keep_empty || !token.empty()) {
                // Tokens pushed before a failing push remain in the list, while -1 is returned
                // instead of their count.
                if (TLIBSzListPush(pplist, token.c_str()) < 0)
                    return -1;
                ++pushed;
            }
            if (end == std::string::npos)
                return pushed;
            start = end + 1;
        }
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

// Copies the text into out with memmove, so any overlap with the source is safe.
int place(std::string_view text, char *out)
{
    // out must have room for text.size() + 1 bytes; the return is the length without the
    // terminator.
    memmove(out, text.data(), text.size());
    out[text.size()] = '\0';
    return static_cast<int>(text.size());
}

}  // namespace

extern "C" {

int TLIBStrJoin(const char *const *strings, int count, const char *separator, char **pbuf, int *psize)
{
    if (!strings || count <= 0 || !separator || !pbuf || !psize || (*pbuf && *psize <= 0)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        TLIB_LOG(LOG_ERR, "Bad parameters!!");
        return -1;
    }
    const size_t sep_len = strlen(separator);
    // sum counts one separator after every non-null string. The terminator later overwrites the
    // last one, so sum + 1 bytes always suffice. Example: {"a", "bc"} with ", " gives sum 7.
    size_t sum = 0;
    for (int i = 0; i < count; ++i)
        if (strings[i])
            sum += strlen(strings[i]) + sep_len;
    // All strings null, or all empty with an empty separator, leaves nothing to join.
    if (sum == 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        TLIB_LOG(LOG_ERR, "The input array is empty!!");
        return -1;
    }
    char *buf = *pbuf;
    if (sum >= INT_MAX) {
        buf = nullptr;  // a result this long cannot be described by an int size
    } else if (!buf) {
        buf = static_cast<char *>(malloc(sum + 1));
    } else if (static_cast<size_t>(*psize) < sum + 1) {
        buf = static_cast<char *>(realloc(buf, sum + 1));
    }
    if (!buf) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        TLIB_LOG(LOG_ERR, "Out of memory!!");
        return -1;  // a buffer that could not grow is still the caller's
    }
    // *psize is only ever raised: a caller's buffer that is already larger keeps its size, and the
    // whole of it is zeroed below.
    if (buf != *pbuf || static_cast<size_t>(*psize) < sum + 1)
        *psize = static_cast<int>(sum + 1);
    *pbuf = buf;
    memset(buf, 0, static_cast<size_t>(*psize));
    char *p = buf;
    for (int i = 0; i < count; ++i) {
        if (!strings[i])
            continue;
        size_t n = strlen(strings[i]);
        memcpy(p, strings[i], n);
        memcpy(p + n, separator, sep_len);
        p += n + sep_len;
    }
    // Cuts off the trailing separator: in the example "a, bc, " becomes "a, bc". With an empty
    // separator this writes the terminator at p, the last of the sum + 1 bytes.
    p[-static_cast<ptrdiff_t>(sep_len)] = '\0';
    return 0;
}

int TLIBStrTok(const char *str, const char *delimiters, PSZLIST *pplist)
{
    return split(str, delimiters, pplist, false);
}

int TLIBStrSep(const char *str, const char *delimiters, PSZLIST *pplist)
{
    return split(str, delimiters, pplist, true);
}

int TLIBStrSepPair(const char *str, PSZLIST *pplist)
{
    if (!str || !pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        const std::string copy = str;
        const size_t eq = copy.find('=');
        const std::string key(tavo::strip_value(std::string_view(copy).substr(0, eq)));
        // An empty key before "=" fails before anything is pushed. A string without "=" still
        // pushes its trimmed text as the key and then returns -1.
        if (eq != std::string::npos && key.empty()) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        if (TLIBSzListPush(pplist, key.c_str()) < 0)
            return -1;
        if (eq == std::string::npos) {
            TLIB_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        // Everything after the first "=" is the value, so "a=b=c" gives key "a" and value "b=c".
        const std::string value(tavo::strip_value(std::string_view(copy).substr(eq + 1)));
        return TLIBSzListPush(pplist, value.c_str()) < 0 ? -1 : 0;
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

int TLIBStrTrimSpace(char *input, char *output)
{
    if (!input) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t len = strlen(input);
    // An output that starts after input's first byte and no later than its terminator is refused.
    // An output equal to or before input, or elsewhere, is written with memmove.
    if (output && output != input && output > input && output <= input + len) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return place(tavo::strip_value(std::string_view(input, len)), output ? output : input);
}

int TLIBStrReplace(char *str, const char *old_text, const char *new_text, char *output, int size)
{
    if (!str || !old_text || !new_text) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // len is the result length whether or not old_text occurs. Example: "abc" with "b" to "xyz"
    // gives 5, so size must be at least 6. A size that is too small fails even when old_text is
    // absent.
    const long long len = static_cast<long long>(strlen(str)) - static_cast<long long>(strlen(old_text)) +
                          static_cast<long long>(strlen(new_text));
    if (size <= 0 || len + 1 > size) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // An empty old_text matches at the start, so new_text is inserted in front.
    const char *at = strstr(str, old_text);
    if (!at)
        return 0;
    try {
        std::string result(str, static_cast<size_t>(at - str));
        result += new_text;
        result += at + strlen(old_text);
        place(result, output ? output : str);
        return 1;
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

int TLIBStrEncodeColon(const char *input, char *output, int size)
{
    if (!input || !output || input == output) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = 0;
    for (const char *p = input; *p; ++p)
        len += (*p == ':' || *p == ';') ? 2 : 1;
    if (size <= 0 || len + 1 > static_cast<size_t>(size)) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    try {
        std::string out;
        out.reserve(len);
        for (const char *p = input; *p; ++p) {
            if (*p == ':')
                out += ";,";
            else if (*p == ';')
                out += ";;";
            else
                out += *p;
        }
        return place(out, output);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

int TLIBStrDecodeColon(const char *input, char *output, int size)
{
    if (!input || !output || input == output) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        std::string out;
        for (const char *p = input; *p; ++p) {
            if (*p != ';') {
                out += *p;
            } else if (p[1] == ',' || p[1] == ';') {
                out += p[1] == ',' ? ':' : ';';
                ++p;
            } else {
                // A ";" followed by anything else, including a final ";", stops decoding; the text
                // decoded so far is still written.
                break;  // an unknown escape ends the text
            }
        }
        // Room for the input length, and always for the terminator as well.
        const size_t in_len = strlen(input);
        // Example: "a;,b" decodes to "a:b" but still needs size 4, the input length, which also
        // covers the terminator.
        if (size < 0 || static_cast<size_t>(size) < in_len || out.size() + 1 > static_cast<size_t>(size)) {
            TLIB_ERR(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        return place(out, output);
    } catch (const std::bad_alloc &) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

int TAVOCheckAndRealloc(void **ppdata, int *pallocated, int need)
{
    if (!ppdata || !pallocated || need <= 0 || (*ppdata && *pallocated <= 0)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A new block comes from calloc and is zero-filled. Growth with realloc leaves the added bytes
    // uninitialised, and a block that is already large enough is never shrunk.
    if (!*ppdata) {
        *ppdata = calloc(1, static_cast<size_t>(need));
        if (!*ppdata) {
            // errno is saved around TLIB_ERR so that the log's %m and the caller see the
            // allocation's error.
            int e = errno;
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            errno = e;
            TLIB_LOG(LOG_ERR, "NULL == *ppData, NULL == malloc(%d). errno=%d/%m", need, e);
            return -1;
        }
        *pallocated = need;
        return 0;
    }
    if (*pallocated >= need)
        return 0;
    // On failure the old block is freed and *ppdata and *pallocated are zeroed. TLIBStrJoin
    // differs here: it leaves the caller's buffer in place.
    void *grown = realloc(*ppdata, static_cast<size_t>(need));
    if (!grown) {
        int e = errno;
        free(*ppdata);
        *ppdata = nullptr;
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        errno = e;
        TLIB_LOG(LOG_ERR, "NULL != *ppData, cbNeed=[%d] > *pcbAlloc=[%d]. errno=%d/%m", need, *pallocated, e);
        *pallocated = 0;
        return -1;
    }
    *ppdata = grown;
    *pallocated = need;
    return 0;
}

}  // extern "C"
