// histogram_kernels.h: the per-pixel loops behind histogram.h, for dip itself, its tests and the
// benchmark. Not part of dip's interface.
//
// Every function takes n pixels (bytes) and gives the same results as the obvious loop, on every
// path: counts[v] the number of pixels of value v, or dst[i] = lut[src[i]] (dst may be src, but no
// other overlap).
//
// Paths: the instruction sets a loop may use. The process takes the best one its processor has
// (AVX-512 needs F and BW, and its remap also VBMI, else it remaps with AVX2), unless the
// environment variable HISTVIEW_DIP_PATH, read once at the first call, names a lower one:
// portable, ssse3, avx2 or avx512. A path the processor lacks gives the best one below it; an
// empty or unknown value gives the best one there is.
#ifndef DIP_HISTOGRAM_KERNELS_H
#define DIP_HISTOGRAM_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace dip {
namespace kernels {

enum class Path { PORTABLE, SSSE3, AVX2, AVX512 };

// Whether this processor (and its operating system) runs the instructions of path.
bool hasPath(Path path);

// Whether the AVX-512 path also remaps with AVX-512 (it needs VBMI's byte permutes).
bool hasAvx512Remap();

// The path for the text of HISTVIEW_DIP_PATH (null when unset) on a processor whose best path is
// best: the named path, or best if that is lower, unknown or empty.
Path resolvePath(const char* request, Path best);

// The path of this process: resolvePath of HISTVIEW_DIP_PATH and the best path, decided once.
Path chosenPath();

// "portable", "ssse3", "avx2" or "avx512".
const char* pathName(Path path);

// Counts into counts[256], overwriting it, on the chosen path, with whichever of countSingles and
// countPairs suits src.
void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts);

// The two counters, on a path that hasPath. Both add a 32-byte block (64 bytes on AVX-512) whose
// bytes all equal its first to one counter in one step, so a flat area costs one addition per
// block, and count the other pixels one by one:
// - countSingles in eight tables in turn (1088 bytes apart, not 1024, so that one level's counters
//   do not alias at 4 KiB), one increment per pixel, a level's increments spread over eight
//   counters;
// - countPairs in one table of 65536 neighbour pairs (256 KiB), one increment per two pixels; fast
//   when the pairs that occur fit in the first-level cache and none of them is frequent.
void countSingles(Path path, const unsigned char* src, std::size_t n, std::uint32_t* counts);
void countPairs(Path path, const unsigned char* src, std::size_t n, std::uint32_t* counts);

// Whether countPixels takes countPairs for src: a sample of its blocks that are not flat touches
// few cache lines of the pair table, and no level is common enough to make one pair's counter a
// chain of dependent increments.
bool prefersPairs(const unsigned char* src, std::size_t n);

// dst[i] = lut[src[i]] on the chosen path, or on a path that hasPath. On AVX2 and AVX-512, images
// of 32 MiB and more are written with non-temporal stores.
void remap(const unsigned char* src, std::size_t n, const unsigned char* lut, unsigned char* dst);
void remap(Path path, const unsigned char* src, std::size_t n, const unsigned char* lut,
           unsigned char* dst);

}  // namespace kernels
}  // namespace dip

#endif
