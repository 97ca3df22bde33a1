// The kernels of the luma columns of the image library's dispatch table: R G B, B G R and
// B G R X pixels to their BT.601 luma.
#include "luma_kernels.h"

#include "formats.h"

#if HISTVIEW_X86
#include <immintrin.h>

namespace {

// The luma of four pixels whose 299 R + 587 G + 114 B + 500 are the 32-bit lanes of sum: the
// division by 1000 done as (sum + 0.5) * 0.001 in single precision, truncated. It is exact: sum
// + 0.5 is held exactly (below 2^24 halves), the true quotient lies at least 0.0005 from an
// integer, and the two roundings of the product move it by less than 2^-23 * 256.
__attribute__((target("ssse3"))) __m128i divideBy1000(__m128i sum) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 thousandth = _mm_set1_ps(0.001f);
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), half), thousandth));
}

// The luma of four pixels from their 16-bit lanes R G and B 1 (two per pixel each).
__attribute__((target("ssse3"))) __m128i lumaOfPairs(__m128i rg, __m128i bOne) {
    const __m128i weightsRg = _mm_setr_epi16(299, 587, 299, 587, 299, 587, 299, 587);
    const __m128i weightsB1 = _mm_setr_epi16(114, 500, 114, 500, 114, 500, 114, 500);
    return divideBy1000(
        _mm_add_epi32(_mm_madd_epi16(rg, weightsRg), _mm_madd_epi16(bOne, weightsB1)));
}

// The luma of four B G R X pixels, 16 bytes at p: their bytes widened to 16 bits are B G R X
// of two pixels a vector, one multiply-add by 114 587 299 0 gives 114 B + 587 G and 299 R of
// each, and a horizontal addition of two such their sums; then 500 is added.
__attribute__((target("ssse3"))) __m128i lumaOfBgrx(const unsigned char* p) {
    const __m128i weights = _mm_setr_epi16(114, 587, 299, 0, 114, 587, 299, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);
    return divideBy1000(_mm_add_epi32(_mm_hadd_epi32(low, high), _mm_set1_epi32(500)));
}

// Sixteen 3-byte pixels a step, red first (R G B) or last (B G R): each step loads 48 bytes as
// three vectors, gathers the R, G and B bytes with byte shuffles, pairs R with G and B with 1 in
// 16-bit lanes so that one multiply-add gives 299 R + 587 G and another 114 B + 500, and divides
// their sum by 1000. Returns the pixels it has done, a multiple of 16; the caller does the rest.
template <bool redFirst>
__attribute__((target("ssse3"))) std::size_t luma24Ssse3(const unsigned char* src,
                                                         unsigned char* gray, std::size_t pixels) {
    const char z = -128;  // a shuffle index that gives 0
    // The bytes of the first channel of 16 pixels (bytes 0, 3, 6, ...), of the second and of the
    // third, from each of the three vectors.
    const __m128i first0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z);
    const __m128i first1 = _mm_setr_epi8(z, z, z, z, z, z, 2, 5, 8, 11, 14, z, z, z, z, z);
    const __m128i first2 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 1, 4, 7, 10, 13);
    const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i g1 = _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, 9, 12, 15, z, z, z, z, z);
    const __m128i g2 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, 2, 5, 8, 11, 14);
    const __m128i third0 = _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z);
    const __m128i third1 = _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, 10, 13, z, z, z, z, z, z);
    const __m128i third2 = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, 3, 6, 9, 12, 15);
    const __m128i r0 = redFirst ? first0 : third0;
    const __m128i r1 = redFirst ? first1 : third1;
    const __m128i r2 = redFirst ? first2 : third2;
    const __m128i b0 = redFirst ? third0 : first0;
    const __m128i b1 = redFirst ? third1 : first1;
    const __m128i b2 = redFirst ? third2 : first2;
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const unsigned char* p = src + 3 * i;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        const __m128i r =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(b, r1)),
                         _mm_shuffle_epi8(c, r2));
        const __m128i g =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(b, g1)),
                         _mm_shuffle_epi8(c, g2));
        const __m128i bl =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(b, b1)),
                         _mm_shuffle_epi8(c, b2));
        // Bytes r0 g0 r1 g1 ... and b0 1 b1 1 ..., then each byte widened to 16 bits.
        const __m128i rg = _mm_unpacklo_epi8(r, g);
        const __m128i rgHigh = _mm_unpackhi_epi8(r, g);
        const __m128i bOne = _mm_unpacklo_epi8(bl, _mm_set1_epi8(1));
        const __m128i bOneHigh = _mm_unpackhi_epi8(bl, _mm_set1_epi8(1));
        // Written out four times rather than looped over: at -O2 such a loop over arrays of
        // vectors is kept, with its arrays on the stack.
        const __m128i low = _mm_packs_epi32(
            lumaOfPairs(_mm_unpacklo_epi8(rg, zero), _mm_unpacklo_epi8(bOne, zero)),
            lumaOfPairs(_mm_unpackhi_epi8(rg, zero), _mm_unpackhi_epi8(bOne, zero)));
        const __m128i high = _mm_packs_epi32(
            lumaOfPairs(_mm_unpacklo_epi8(rgHigh, zero), _mm_unpacklo_epi8(bOneHigh, zero)),
            lumaOfPairs(_mm_unpackhi_epi8(rgHigh, zero), _mm_unpackhi_epi8(bOneHigh, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(low, high));
    }
    return i;
}

}  // namespace

#endif

namespace Image {
namespace kernels {

void lumaRgbPortable(const unsigned char* rgb, unsigned char* gray, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, rgb += 3) gray[i] = luma(rgb[0], rgb[1], rgb[2]);
}

void lumaBgrPortable(const unsigned char* bgr, unsigned char* gray, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, bgr += 3) gray[i] = luma(bgr[2], bgr[1], bgr[0]);
}

void lumaBgrxPortable(const unsigned char* bgrx, unsigned char* gray, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, bgrx += 4) gray[i] = luma(bgrx[2], bgrx[1], bgrx[0]);
}

#if HISTVIEW_X86

void lumaRgbSsse3(const unsigned char* rgb, unsigned char* gray, std::size_t pixels) {
    const std::size_t done = luma24Ssse3<true>(rgb, gray, pixels);
    lumaRgbPortable(rgb + 3 * done, gray + done, pixels - done);
}

void lumaBgrSsse3(const unsigned char* bgr, unsigned char* gray, std::size_t pixels) {
    const std::size_t done = luma24Ssse3<false>(bgr, gray, pixels);
    lumaBgrPortable(bgr + 3 * done, gray + done, pixels - done);
}

// Each step takes 64 bytes (16 pixels), four vectors of four pixels.
__attribute__((target("ssse3"))) void lumaBgrxSsse3(const unsigned char* bgrx, unsigned char* gray,
                                                    std::size_t pixels) {
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const unsigned char* p = bgrx + 4 * i;
        const __m128i low = _mm_packs_epi32(lumaOfBgrx(p), lumaOfBgrx(p + 16));
        const __m128i high = _mm_packs_epi32(lumaOfBgrx(p + 32), lumaOfBgrx(p + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(low, high));
    }
    lumaBgrxPortable(bgrx + 4 * i, gray + i, pixels - i);
}

#endif

}  // namespace kernels
}  // namespace Image
