// Stand-in for the Unicode module in the build for the appliance's processor, which has
// no ICU here: ASCII case mapping only. The Unicode module's own tests run on the host.
#include <strings.h>

#include <cctype>
#include <string>
#include <string_view>

#include "sdk/core/unicode.h"
#include "sdk/core/unicode.hpp"

namespace tavo {

int utf8_upper(std::string_view in, std::string &out)
{
    out.assign(in);
    for (char &c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return 0;
}

}  // namespace tavo

extern "C" int TLIBUnicodeUTF8StrCaseCmp(const char *a, const char *b)
{
    return strcasecmp(a, b);
}
