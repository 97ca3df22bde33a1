// The dispatch table of dip's kernels: one row per path, the processor features it needs, and one
// cell per kernel column. A cell names its kernel and any feature it needs beyond its row's; a
// null cell, or one whose features the processor lacks, falls through to the row below. The
// choice is made once, in chosenKernels. A new kernel is a new column: a field of Kernels, a Cell
// of Row, a cell in every row of TABLE (null where the row below serves) and its pick in resolve.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "histogram_kernels.h"
#include "kernel_rows.h"

namespace {

using dip::kernels::Kernels;
using dip::kernels::Path;
namespace rows = dip::kernels::rows;

// Processor features, one bit each.
enum Feature : unsigned {
    SSSE3 = 1u << 0,
    AVX2 = 1u << 1,
    AVX512F = 1u << 2,
    AVX512BW = 1u << 3,
    AVX512VBMI = 1u << 4,
};

template <class Fn>
struct Cell {
    Fn kernel;
    unsigned needs;  // features beyond the row's
};

struct Row {
    Path path;
    unsigned needs;
    Cell<decltype(Kernels::countBlocks)> countBlocks;
    Cell<decltype(Kernels::remap)> remap;
    Cell<decltype(Kernels::claheRow)> claheRow;
    Cell<decltype(Kernels::keepChroma)> keepChroma;
    Cell<decltype(Kernels::squareRow3)> squareRow3;
    Cell<decltype(Kernels::flatRow)> flatRow;
};

// clang-format off
const Row TABLE[] = {
    // path          needs                              countBlocks               remap                            claheRow                            keepChroma                     squareRow3                     flatRow
    {Path::PORTABLE, 0,                                 {rows::countPortable, 0}, {rows::remapPortable, 0},        {rows::claheRowPortable, 0},        {rows::keepChromaPortable, 0}, {rows::squareRow3Portable, 0}, {rows::flatRowPortable, 0}},
#if DIP_X86
    {Path::SSSE3,    SSSE3,                             {rows::countSsse3, 0},    {rows::remapSsse3, 0},           {rows::claheRowSsse3, 0},           {rows::keepChromaSsse3, 0},    {nullptr, 0},                  {nullptr, 0}},
    {Path::AVX2,     SSSE3 | AVX2,                      {rows::countAvx2, 0},     {rows::remapAvx2, 0},            {rows::claheRowAvx2, 0},            {rows::keepChromaAvx2, 0},     {rows::squareRow3Avx2, 0},     {rows::flatRowAvx2, 0}},
    // Counting gains nothing from 64-byte registers: blocks stay 32 pixels, at most 32 increments
    // a loop iteration. The remap needs VBMI's byte permutes. keepChroma is bound by memory at
    // 32 bytes a load already. Exact matching's rows gain 1 % of its time: its scalar
    // passes over the tables dominate.
    {Path::AVX512,   SSSE3 | AVX2 | AVX512F | AVX512BW, {nullptr, 0},             {rows::remapAvx512, AVX512VBMI}, {rows::claheRowAvx512, AVX512VBMI}, {nullptr, 0},                  {nullptr, 0},                  {nullptr, 0}},
#endif
};
// clang-format on
const int ROWS = sizeof TABLE / sizeof TABLE[0];

unsigned processorFeatures() {
    unsigned features = 0;
#if DIP_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) features |= SSSE3;
    if (__builtin_cpu_supports("avx2")) features |= AVX2;
    if (__builtin_cpu_supports("avx512f")) features |= AVX512F;
    if (__builtin_cpu_supports("avx512bw")) features |= AVX512BW;
    if (__builtin_cpu_supports("avx512vbmi")) features |= AVX512VBMI;
#endif
    return features;
}

unsigned features() {
    static const unsigned present = processorFeatures();
    return present;
}

bool runs(unsigned needs) {
    return (needs & ~features()) == 0;
}

// The row of path, or -1 if this build has none.
int rowOf(Path path) {
    for (int r = 0; r < ROWS; ++r)
        if (TABLE[r].path == path) return r;
    return -1;
}

// The kernel of column for row r: its cell's, or the nearest row's below that runs.
template <class Fn>
Fn pick(Cell<Fn> Row::*column, int r) {
    for (; r >= 0; --r) {
        const Cell<Fn>& cell = TABLE[r].*column;
        if (cell.kernel && runs(TABLE[r].needs | cell.needs)) return cell.kernel;
    }
    return nullptr;  // not reached: the portable row fills every column
}

Kernels resolve(Path path) {
    const int r = rowOf(path);
    return Kernels{pick(&Row::countBlocks, r), pick(&Row::remap, r),      pick(&Row::claheRow, r),
                   pick(&Row::keepChroma, r),  pick(&Row::squareRow3, r), pick(&Row::flatRow, r)};
}

Path bestPath() {
    for (int r = ROWS - 1; r > 0; --r)
        if (runs(TABLE[r].needs)) return TABLE[r].path;
    return Path::PORTABLE;
}

}  // namespace

namespace dip {
namespace kernels {

const char* pathName(Path path) {
    switch (path) {
        case Path::AVX512:
            return "avx512";
        case Path::AVX2:
            return "avx2";
        case Path::SSSE3:
            return "ssse3";
        case Path::PORTABLE:
            break;
    }
    return "portable";
}

bool hasPath(Path path) {
    const int r = rowOf(path);
    return r >= 0 && runs(TABLE[r].needs);
}

Path resolvePath(const char* request, Path best, std::string& warning) {
    warning.clear();
    if (!request || !*request) return best;
    for (Path path : {Path::PORTABLE, Path::SSSE3, Path::AVX2, Path::AVX512})
        if (std::strcmp(request, pathName(path)) == 0) return path < best ? path : best;
    warning = std::string("histview: HISTVIEW_DIP_PATH=") + request +
              " is not portable, ssse3, avx2 or avx512; using " + pathName(best);
    return best;
}

Path chosenPath() {
    static const Path path = [] {
        std::string warning;
        const Path resolved = resolvePath(std::getenv("HISTVIEW_DIP_PATH"), bestPath(), warning);
        if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
        return resolved;
    }();
    return path;
}

const Kernels& kernelsOf(Path path) {
    static const Kernels all[] = {resolve(Path::PORTABLE), resolve(Path::SSSE3),
                                  resolve(Path::AVX2), resolve(Path::AVX512)};
    return all[static_cast<int>(path)];
}

const Kernels& chosenKernels() {
    static const Kernels chosen = resolve(chosenPath());
    return chosen;
}

}  // namespace kernels
}  // namespace dip
