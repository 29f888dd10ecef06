// eventlog_read: prints the records of event log files (for example ones pulled off an
// appliance), oldest first: time (UTC), level, user, event code and texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sdk/core/event_log.hpp"

namespace {

// Sent to stdout for -h or --help, and to stderr after a usage error.
void usage(FILE *out)
{
    fprintf(out,
            "Usage: eventlog_read [-s SIZE] [-v] FILE...\n"
            "Prints the records of each event log, oldest first.\n"
            "  -s SIZE  the log's configured size (default: the file's size)\n"
            "  -v       also print each record's offset and the head and tail\n");
}

// Reads the whole file into memory and lets read_ring decode it within limit. When many is set,
// each file's output starts with a "== path" line.
int show(const char *path, uint32_t limit, bool verbose, bool many)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "eventlog_read: cannot read %s\n", path);
        return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    tavo::eventlog::Ring ring;
    std::string why;
    const bool ok = tavo::eventlog::read_ring(bytes.str(), limit, ring, why);
    if (many)
        printf("== %s\n", path);
    // The head, tail and size line appears only when the head is non-zero.
    if (verbose && ring.head)
        printf("head %u, tail %u, %zu bytes\n", ring.head, ring.tail, bytes.str().size());
    for (const auto &[offset, e] : ring.records) {
        if (verbose)
            printf("@%-6u ", offset);
        printf("%s\n", tavo::eventlog::describe(e).c_str());
    }
    // Records are printed before the failure is reported, so a damaged log still shows what could
    // be decoded.
    if (!ok) {
        fprintf(stderr, "eventlog_read: %s: %s\n", path, why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // UINT32_MAX stands for no -s given.
    uint32_t limit = UINT32_MAX;
    bool verbose = false;
    int i = 1;
    // Options must come before the files. Parsing stops at the first argument that does not start
    // with '-', and a trailing -s with no value falls through to the usage error.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            char *end;
            const unsigned long v = strtoul(argv[++i], &end, 10);
            // The whole argument must be a decimal number from 16 to UINT32_MAX, so "4096" is
            // taken while "4k" and "8" are refused.
            if (*end || v < 16 || v > UINT32_MAX) {
                fprintf(stderr, "eventlog_read: bad size %s\n", argv[i]);
                return 2;
            }
            limit = static_cast<uint32_t>(v);
        } else if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    int status = 0;
    // Every file is shown even after an earlier one fails. OR-ing the 0 or 1 results makes the
    // exit status 1 if any file failed.
    for (int k = i; k < argc; ++k)
        status |= show(argv[k], limit, verbose, argc - i > 1);
    return status;
}
