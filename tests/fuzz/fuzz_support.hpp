// Shared by the fuzz targets (one translation unit each): a private directory for the
// files they write, quiet library diagnostics, and a check that stops the run when an
// invariant breaks, so that libFuzzer saves the input.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line)
{
    fprintf(stderr, "%s:%d invariant broken: %s\n", file, line, what);
    abort();
}

inline std::string &dir()
{
    static std::string path;
    return path;
}

// One file name, reused by every input of the run.
inline std::string file_path() { return dir() + "/file"; }

inline void write_file(const std::string &path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    FUZZ_CHECK(out.good());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    FUZZ_CHECK(in.good());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text up to its first zero byte: what a C API sees of it.
inline std::string c_text(const std::string &s) { return std::string(s.c_str()); }

// The lines of a text, each with its newline (the last one may lack it).
inline std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

inline void remove_dir() { std::filesystem::remove_all(dir()); }

}  // namespace fuzz

// Before the first library call: the directory, the system root set to it (so that no
// fixed path can reach the machine's own files) and the system logger silenced (the
// library logs bad input, and the fuzzers feed it little else).
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string tmpl = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    tmpl += "/tavo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        exit(2);
    }
    fuzz::dir() = tmpl;
    setenv("TAVO_SYSROOT", tmpl.c_str(), 1);
    atexit(fuzz::remove_dir);
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}
