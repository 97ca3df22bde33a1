// The dispatch table of dip's kernels: one row per path, one kernel per column, each the kernel
// that path runs (a lower path's where the path brings nothing to that job). simd_dispatch.h
// chooses the row. A new kernel is a new column: a field of Kernels and its kernel in every row;
// a new path is a row, with its kernels in kernel_rows.h.
#include "histogram_kernels.h"
#include "kernel_rows.h"

namespace {

using dip::kernels::Kernels;
using dip::kernels::Path;
namespace rows = dip::kernels::rows;

// clang-format off
constexpr histview::simd::Row<Kernels> ROWS[] = {
    // path          countBlocks           remap                claheRow                keepChroma                squareRow3                flatRow                claheRow16                claheTable16
    {Path::PORTABLE, {rows::countPortable, rows::remapPortable, rows::claheRowPortable, rows::keepChromaPortable, rows::squareRow3Portable, rows::flatRowPortable, rows::claheRow16Portable, rows::claheTable16Portable}},
#if HISTVIEW_X86
    {Path::SSSE3,    {rows::countSsse3,    rows::remapSsse3,    rows::claheRowSsse3,    rows::keepChromaSsse3,    rows::squareRow3Portable, rows::flatRowPortable, rows::claheRow16Portable, rows::claheTable16Portable}},
    {Path::AVX2,     {rows::countAvx2,     rows::remapAvx2,     rows::claheRowAvx2,     rows::keepChromaAvx2,     rows::squareRow3Avx2,     rows::flatRowAvx2,     rows::claheRow16Avx2,     rows::claheTable16Avx2}},
    // Counting gains nothing from 64-byte registers: blocks stay 32 pixels, at most 32 increments
    // a loop iteration. keepChroma is bound by memory at 32 bytes a load already. Exact
    // matching's rows gain 1 % of its time: its scalar passes over the tables dominate.
    {Path::AVX512,   {rows::countAvx2,     rows::remapAvx512,   rows::claheRowAvx512,   rows::keepChromaAvx2,     rows::squareRow3Avx2,     rows::flatRowAvx2,     rows::claheRow16Avx512,   rows::claheTable16Avx512}},
#endif
};
// clang-format on
constexpr histview::simd::Table<Kernels> TABLE(ROWS);

}  // namespace

namespace dip {
namespace kernels {

bool hasPath(Path path) {
    return TABLE.has(path);
}

Path bestPath(Path ceiling) {
    return TABLE.best(ceiling);
}

Path chosenPath() {
    static const Path path = bestPath(histview::simd::processCeiling());
    return path;
}

const Kernels& kernelsOf(Path path) {
    return TABLE.kernelsOf(path);
}

const Kernels& chosenKernels() {
    static const Kernels& chosen = kernelsOf(chosenPath());
    return chosen;
}

}  // namespace kernels
}  // namespace dip
