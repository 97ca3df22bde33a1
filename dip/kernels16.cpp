// kernels16.cpp: the per-pixel loops of dip's 16-bit functions, portable.
#include "kernels16.h"

#include <cstring>

namespace {

// Pixels of a block whose levels are compared with its first before they are counted one by one.
const std::size_t FLAT_BLOCK = 16;

std::uint64_t load64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The four pixels of a word, each 16 bits of it whatever the byte order. Written out, and
// always inlined: -O2 does not unroll loops.
__attribute__((always_inline)) inline void add4(std::uint32_t* counts, std::uint64_t w) {
    ++counts[w & 0xFFFF];
    ++counts[(w >> 16) & 0xFFFF];
    ++counts[(w >> 32) & 0xFFFF];
    ++counts[w >> 48];
}

}  // namespace

namespace dip {
namespace kernels {

// One 32-bit table of 65536 counters (256 KiB, held in the second-level cache): two tables, to
// spread a level's increments over two counters, measured slower on noise and on smooth images
// once flat blocks go to runs. A block of 16 equal pixels goes to a run held
// in a register, so that a flat area is no chain of increments of one counter in memory.
void addCounts16(const std::uint16_t* src, std::size_t n, std::uint32_t* counts) {
    std::uint16_t runLevel = 0;
    std::uint32_t runLength = 0;
    std::size_t i = 0;
    for (; i + FLAT_BLOCK <= n; i += FLAT_BLOCK) {
        const std::uint16_t* p = src + i;
        const std::uint64_t first = p[0] * std::uint64_t{0x0001000100010001};
        const std::uint64_t a = load64(p);
        const std::uint64_t b = load64(p + 4);
        const std::uint64_t c = load64(p + 8);
        const std::uint64_t d = load64(p + 12);
        if (((a ^ first) | (b ^ first) | (c ^ first) | (d ^ first)) == 0) {
            if (p[0] != runLevel) {
                counts[runLevel] += runLength;
                runLevel = p[0];
                runLength = 0;
            }
            runLength += FLAT_BLOCK;
            continue;
        }
        add4(counts, a);
        add4(counts, b);
        add4(counts, c);
        add4(counts, d);
    }
    counts[runLevel] += runLength;
    for (; i < n; ++i) ++counts[src[i]];
}

// dst[i] = lut[src[i]], four pixels a word: a pixel stored to dst may alias src, so a loop of
// pixels reloads src after every store; a word is loaded whole, looked up pixel by pixel and
// stored whole.
void remap16(const std::uint16_t* src, std::size_t n, const std::uint16_t* lut,
             std::uint16_t* dst) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint64_t x = load64(src + i);
        const std::uint64_t out =
            std::uint64_t{lut[x & 0xFFFF]} | std::uint64_t{lut[(x >> 16) & 0xFFFF]} << 16 |
            std::uint64_t{lut[(x >> 32) & 0xFFFF]} << 32 | std::uint64_t{lut[x >> 48]} << 48;
        std::memcpy(dst + i, &out, sizeof out);
    }
    for (; i < n; ++i) dst[i] = lut[src[i]];
}

}  // namespace kernels
}  // namespace dip
