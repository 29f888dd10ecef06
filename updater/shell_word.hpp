// Paths that go into the shell commands the updater runs.
#pragma once

#include <cctype>
#include <cstring>
#include <string_view>

namespace tavo {

// True when the shell reads the path as one word with no special meaning: paths
// outside this set could make a command act on other files, or run another command.
inline bool is_plain_path(std::string_view s)
{
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("/._-+@,:=", c)))
            return false;
    return !s.empty();
}

}  // namespace tavo
