// simd_dispatch.h: the one way image and dip choose the instruction set of their per-pixel
// loops. Header only and internal to the two libraries: each includes it, neither knows the
// other, and nothing here is part of their interfaces.
//
// A path is an instruction set a loop may use. PATHS lists every path once, lowest first, with
// its name and the processor features it needs; a path may use the features of the paths before
// it. A library keeps one dispatch table, a Table of Rows: one row per path it has, ascending,
// the portable one first, each naming the kernel that path runs for every column (a lower path's
// kernel where the path brings nothing to that job). A library runs the highest row this
// processor has, unless the environment variable HISTVIEW_DIP_PATH names a lower path: then the
// highest row at or below it. Unset or empty, it names none; a value that is no path's name is
// refused with one line on standard error and names none.
#ifndef HISTVIEW_SIMD_DISPATCH_H
#define HISTVIEW_SIMD_DISPATCH_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#define HISTVIEW_X86 1
#else
#define HISTVIEW_X86 0
#endif

namespace histview {
namespace simd {

// The environment variable that caps the paths of both libraries.
constexpr const char* PATH_VARIABLE = "HISTVIEW_DIP_PATH";

// Processor features, one bit each.
enum Feature : unsigned {
    SSSE3 = 1u << 0,
    AVX2 = 1u << 1,
    AVX512F = 1u << 2,
    AVX512BW = 1u << 3,
    AVX512VBMI = 1u << 4,
};

enum class Path { PORTABLE, SSSE3, AVX2, AVX512 };

struct PathInfo {
    Path path;
    const char* name;
    unsigned needs;  // Feature bits
};

// Every path, in the order of Path. avx512 is AVX-512 with byte permutes (F, BW and VBMI: Ice
// Lake, Zen 4 and later): its kernels look bytes up in registers of 64.
// clang-format off
inline constexpr PathInfo PATHS[] = {
    {Path::PORTABLE, "portable", 0},
    {Path::SSSE3,    "ssse3",    SSSE3},
    {Path::AVX2,     "avx2",     SSSE3 | AVX2},
    {Path::AVX512,   "avx512",   SSSE3 | AVX2 | AVX512F | AVX512BW | AVX512VBMI},
};
// clang-format on
constexpr std::size_t PATH_COUNT = sizeof PATHS / sizeof PATHS[0];
constexpr Path HIGHEST = PATHS[PATH_COUNT - 1].path;

constexpr bool pathsInOrder() {
    for (std::size_t k = 0; k < PATH_COUNT; ++k)
        if (PATHS[k].path != static_cast<Path>(k)) return false;
    return true;
}
static_assert(pathsInOrder(), "PATHS lists the paths in the order of Path");

inline const char* pathName(Path path) {
    return PATHS[static_cast<std::size_t>(path)].name;
}

// The features of this processor that its operating system enables, read once.
inline unsigned processorFeatures() {
    static const unsigned present = [] {
        unsigned features = 0;
#if HISTVIEW_X86
        __builtin_cpu_init();
        if (__builtin_cpu_supports("ssse3")) features |= SSSE3;
        if (__builtin_cpu_supports("avx2")) features |= AVX2;
        if (__builtin_cpu_supports("avx512f")) features |= AVX512F;
        if (__builtin_cpu_supports("avx512bw")) features |= AVX512BW;
        if (__builtin_cpu_supports("avx512vbmi")) features |= AVX512VBMI;
#endif
        return features;
    }();
    return present;
}

// Whether this processor has every feature of path.
inline bool processorRuns(Path path) {
    return (PATHS[static_cast<std::size_t>(path)].needs & ~processorFeatures()) == 0;
}

// The highest path that text, a value of HISTVIEW_DIP_PATH (null when unset), lets a library
// take: the path it names, or HIGHEST if it names none. A value that is no path's name sets
// refusal to the line to print; otherwise refusal is left empty.
inline Path ceilingOf(const char* text, std::string& refusal) {
    refusal.clear();
    if (!text || !*text) return HIGHEST;
    for (const PathInfo& p : PATHS)
        if (std::strcmp(text, p.name) == 0) return p.path;
    std::string names;
    for (std::size_t k = 0; k < PATH_COUNT; ++k)
        names += std::string(k == 0 ? "" : k + 1 < PATH_COUNT ? ", " : " or ") + PATHS[k].name;
    refusal = std::string("histview: ") + PATH_VARIABLE + "=" + text + " is none of " + names +
              ", and is ignored.";
    return HIGHEST;
}

// The ceiling of this process: ceilingOf(HISTVIEW_DIP_PATH), decided, and a refusal printed, at
// the first call. An inline function's static is one object in a whole program, so image and dip
// linked statically into one read the variable once between them; a shared library, which
// exports none of this, reads it once of its own.
inline Path processCeiling() {
    static const Path ceiling = [] {
        std::string refusal;
        const Path path = ceilingOf(std::getenv(PATH_VARIABLE), refusal);
        if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
        return path;
    }();
    return ceiling;
}

// One row of a dispatch table: a path and its kernels, one function pointer per column.
template <class Kernels>
struct Row {
    Path path;
    Kernels kernels;
};

// A library's dispatch table over its rows, which stay the caller's: ascending paths, the
// portable one first.
template <class Kernels>
class Table {
  public:
    template <std::size_t N>
    constexpr explicit Table(const Row<Kernels> (&rows)[N]) : rows_(rows), count_(N) {}

    // Whether the table has a row for path and this processor runs it.
    bool has(Path path) const { return rowOf(path) && processorRuns(path); }

    // The kernels of a path the table has.
    const Kernels& kernelsOf(Path path) const { return rowOf(path)->kernels; }

    // The highest path of a row this processor runs, at most ceiling.
    Path best(Path ceiling) const {
        for (std::size_t r = count_ - 1; r > 0; --r)
            if (rows_[r].path <= ceiling && processorRuns(rows_[r].path)) return rows_[r].path;
        return rows_[0].path;
    }

  private:
    const Row<Kernels>* rowOf(Path path) const {
        for (std::size_t r = 0; r < count_; ++r)
            if (rows_[r].path == path) return &rows_[r];
        return nullptr;
    }

    const Row<Kernels>* rows_;
    std::size_t count_;
};

}  // namespace simd
}  // namespace histview

#endif
