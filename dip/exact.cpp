// exact.cpp: exact histogram matching by ranking the pixels on local means.
//
// Most pixels are ranked in two passes over the image in position order: the gray level and S3
// decide them, or put them in a group of pixels tied so far. A pixel whose whole 11 x 11 square
// holds its own level (a flat pixel) has every later key known, k * k times its level, so it is
// never listed: its level's flat pixels ride through the later rounds as one block, and a last
// pass over the map of flat pixels gives them their ranks in position order. Only the listed
// pixels get S5 to S11, summed around each one, or over the whole image when there are many.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "histogram.h"
#include "histogram_kernels.h"
#include "kernel_rows.h"
#include "methods.h"

#if HISTVIEW_X86
#include <immintrin.h>
#endif

namespace {

using Index = std::uint32_t;  // a pixel's row-major index
using Key = std::uint16_t;    // Sk: at most 11 * 11 * 255 = 30855
const std::size_t S3_VALUES = 3 * 3 * 255 + 1;

// The square sizes of the keys after the gray level, in the order they break ties.
const int SQUARES[] = {3, 5, 7, 9, 11};
const int LAST_SQUARE = 11;
// The buckets of a counting pass of the radix sort: one per value of a byte of a key.
const int BYTE_VALUES = 256;
// Groups below this size are sorted by insertion, which is stable and beats counting passes.
const std::size_t SMALL_GROUP = 64;
// Past one listed pixel in this many, a round sums the whole image, a few operations a pixel,
// rather than the ring of 4 (k - 1) pixels around each listed one.
const std::size_t WHOLE_IMAGE_SHARE = 16;

std::size_t clampedAdd(std::size_t c, std::ptrdiff_t d, std::size_t size) {
    const std::ptrdiff_t t = static_cast<std::ptrdiff_t>(c) + d;
    return t < 0                                    ? 0
           : t >= static_cast<std::ptrdiff_t>(size) ? size - 1
                                                    : static_cast<std::size_t>(t);
}

// The bits of the flat pixels among x .. x + 31 (up to width), as flatRow defines them, one
// pixel at a time: for the blocks whose squares reach past a row's ends.
std::uint32_t flatWord(const unsigned char* row, const unsigned char* above, std::size_t width,
                       unsigned char* runs, unsigned need, std::size_t x) {
    const std::ptrdiff_t r = LAST_SQUARE / 2;
    std::uint32_t mask = 0;
    const std::size_t stop = std::min(width, x + 32);
    for (std::size_t t = x; t < stop; ++t) {
        bool flat = true;
        for (std::ptrdiff_t d = -r; d <= r; ++d)
            flat = flat && row[clampedAdd(t, d, width)] == row[t];
        unsigned run = 0;
        if (flat) run = row[t] != above[t] ? 1 : runs[t] < 255 ? runs[t] + 1u : 255;
        runs[t] = static_cast<unsigned char>(run);
        if (run >= need) mask |= 1u << (t - x);
    }
    return mask;
}

#if HISTVIEW_X86

// 16 bytes from p, widened to 16-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i load16(const unsigned char* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The sums of columns x .. width - 1, the last one clamped, for 1 <= x and width - x <= 32: the
// portable loop from column x - 1 on, whose own first sum (its left column taken as repeated)
// is dropped.
void squareRow3Tail(const unsigned char* up, const unsigned char* mid, const unsigned char* down,
                    std::size_t width, std::size_t x, std::uint16_t* sums) {
    std::uint16_t tail[33];
    dip::kernels::rows::squareRow3Portable(up + x - 1, mid + x - 1, down + x - 1, width - x + 1,
                                           tail);
    std::memcpy(sums + x, tail + 1, (width - x) * sizeof *sums);
}

#endif

// Writes to sums the k x k sum of every pixel, the pixels past an edge replicating it: a running
// sum down each column (rows clamped to the image), then one along each row of those column sums
// (columns clamped). row holds width + k - 1 column sums.
void squareSums(const unsigned char* in, std::size_t w, std::size_t h, int k, Key* sums, Key* row) {
    const std::size_t r = static_cast<std::size_t>(k / 2);
    auto clampRow = [h](std::size_t y, std::size_t dy, bool up) {
        if (up) return y >= dy ? y - dy : 0;
        return y + dy < h ? y + dy : h - 1;
    };
    Key* column = row + r;  // column[x] for x in -r .. w - 1 + r
    for (std::size_t x = 0; x < w; ++x) {
        unsigned sum = 0;
        for (std::size_t dy = 1; dy <= r; ++dy) sum += in[clampRow(0, dy, true) * w + x];
        for (std::size_t dy = 0; dy <= r; ++dy) sum += in[clampRow(0, dy, false) * w + x];
        column[x] = static_cast<Key>(sum);
    }
    for (std::size_t y = 0;; ++y) {
        for (std::size_t d = 1; d <= r; ++d) {
            column[-static_cast<std::ptrdiff_t>(d)] = column[0];
            column[w - 1 + d] = column[w - 1];
        }
        unsigned sum = 0;
        for (std::size_t d = 0; d + 1 < static_cast<std::size_t>(k); ++d) sum += row[d];
        Key* out = sums + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            sum += row[x + 2 * r];
            out[x] = static_cast<Key>(sum);
            sum -= row[x];
        }
        if (y + 1 == h) break;
        // Down one row: the row entering below in, the one leaving above out.
        const unsigned char* enter = in + clampRow(y + 1, r, false) * w;
        const unsigned char* leave = in + clampRow(y, r, true) * w;
        for (std::size_t x = 0; x < w; ++x)
            column[x] = static_cast<Key>(column[x] + enter[x] - leave[x]);
    }
}

// Sk - S(k - 2) of pixel p: the ring of pixels at distance k / 2 (rows and columns clamped).
unsigned ringSum(const unsigned char* in, std::size_t w, std::size_t h, std::size_t x,
                 std::size_t y, int k) {
    const std::size_t r = static_cast<std::size_t>(k / 2);
    unsigned sum = 0;
    if (x >= r && x + r < w && y >= r && y + r < h) {
        const unsigned char* top = in + (y - r) * w + x - r;
        const unsigned char* bottom = in + (y + r) * w + x - r;
        for (std::size_t d = 0; d < 2 * r + 1; ++d) sum += top[d] + bottom[d];
        for (std::size_t d = 1; d < 2 * r; ++d) sum += top[d * w] + top[d * w + 2 * r];
        return sum;
    }
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(r);
    for (std::ptrdiff_t d = -s; d <= s; ++d) {
        const std::size_t cx = clampedAdd(x, d, w);
        const std::size_t cy = clampedAdd(y, d, h);
        sum += in[clampedAdd(y, -s, h) * w + cx] + in[clampedAdd(y, s, h) * w + cx];
        if (d != -s && d != s)
            sum += in[cy * w + clampedAdd(x, -s, w)] + in[cy * w + clampedAdd(x, s, w)];
    }
    return sum;
}

// The scaled counts: floor(target * N / T) each, then one more to each of the levels with the
// largest remainders, the lower level first among equal ones, until they add up to N.
void scaleTarget(const unsigned int* target, std::uint64_t total, std::uint64_t n,
                 std::uint64_t* counts) {
    std::uint64_t remainder[dip::LEVELS];
    std::uint64_t given = 0;
    for (int z = 0; z < dip::LEVELS; ++z) {
        const std::uint64_t share = target[z] * n;  // below 2^32 * 2^32
        counts[z] = share / total;
        remainder[z] = share % total;
        given += counts[z];
    }
    bool taken[dip::LEVELS] = {};
    for (; given < n; ++given) {
        int best = -1;
        for (int z = 0; z < dip::LEVELS; ++z)
            if (!taken[z] && (best < 0 || remainder[z] > remainder[best])) best = z;
        taken[best] = true;
        ++counts[best];
    }
}

// Sorts the g pixels of order stably by key, whose entries match them, by insertion.
void insertionSort(Index* order, Key* key, std::size_t g) {
    for (std::size_t i = 1; i < g; ++i) {
        const Index p = order[i];
        const Key k = key[i];
        std::size_t j = i;
        for (; j > 0 && key[j - 1] > k; --j) {
            order[j] = order[j - 1];
            key[j] = key[j - 1];
        }
        order[j] = p;
        key[j] = k;
    }
}

// Sorts the g pixels of order stably by key, whose entries match them and are at least low, in
// two counting passes of a byte each, low byte first; the spare buffers hold g entries, counts
// BYTE_VALUES.
void radixSort(Index* order, Key* key, std::size_t g, Key low, Index* spareOrder, Key* spareKey,
               std::uint32_t* counts) {
    Index* from = order;
    Key* fromKey = key;
    Index* to = spareOrder;
    Key* toKey = spareKey;
    for (int shift = 0; shift < 16; shift += 8) {
        std::memset(counts, 0, BYTE_VALUES * sizeof *counts);
        for (std::size_t i = 0; i < g; ++i) ++counts[((fromKey[i] - low) >> shift) & 0xFF];
        std::uint32_t at = 0;
        for (int b = 0; b < BYTE_VALUES; ++b) {
            const std::uint32_t c = counts[b];
            counts[b] = at;
            at += c;
        }
        for (std::size_t i = 0; i < g; ++i) {
            const std::uint32_t slot = counts[((fromKey[i] - low) >> shift) & 0xFF]++;
            to[slot] = from[i];
            toKey[slot] = fromKey[i];
        }
        std::swap(from, to);
        std::swap(fromKey, toKey);
    }
}

// The output levels of ranks handed out in ascending order from some rank on.
class Dealer {
  public:
    Dealer(const std::size_t* end, std::size_t rank) : end_(end), rank_(rank), level_(0) {
        while (level_ + 1 < dip::LEVELS && end_[level_] <= rank_) ++level_;
    }
    unsigned char next() {
        const unsigned char level = static_cast<unsigned char>(level_);
        ++rank_;
        while (level_ + 1 < dip::LEVELS && end_[level_] <= rank_) ++level_;
        return level;
    }
    // How many of the next ranks share the next one's level.
    std::size_t sameLevel() const { return end_[level_] - rank_; }
    void skip(std::size_t count) {
        rank_ += count;
        while (level_ + 1 < dip::LEVELS && end_[level_] <= rank_) ++level_;
    }

  private:
    const std::size_t* end_;
    std::size_t rank_;
    int level_;
};

// The flat pixels of one gray level, once ranked: all of one output level, or ranks from `rank`
// on in position order, taken in turn with the listed pixels (first .. first + size, in position
// order) that tie with them on every key.
struct FlatBlock {
    enum { NONE, ONE_LEVEL, RANKED } kind = NONE;
    unsigned char level = 0;
    std::size_t rank = 0;
    std::size_t first = 0;
    std::size_t size = 0;
};

// The ranking after the gray level and S3. A group is a run of ranks whose pixels are tied on
// every key so far: its listed pixels (in ascending position) and, for the group holding its
// level's flat pixels, their count. Only a group that straddles the end of a level needs the next
// key; the pixels of a key value inside one level get that level at once.
class Ranking {
  public:
    Ranking(const std::size_t* end, unsigned char* out, FlatBlock* flats)
        : end_(end), out_(out), flats_(flats) {}

    unsigned char levelAt(std::size_t r) const {
        return static_cast<unsigned char>(std::upper_bound(end_, end_ + dip::LEVELS, r) - end_);
    }

    // Whether ranks [begin, stop) hold the end of a level before stop - 1.
    bool straddles(std::size_t begin, std::size_t stop) const {
        const std::size_t* first = std::upper_bound(end_, end_ + dip::LEVELS, begin);
        return first != end_ + dip::LEVELS && *first < stop;
    }

    struct Group {
        std::size_t rank;   // of its first pixel
        std::size_t first;  // its listed pixels' place in the list
        std::size_t size;   // listed pixels
        std::size_t flat;   // flat pixels
        unsigned key;       // the last key, shared by them all
        unsigned char gray;
    };

    // The groups of one round. Each holds the end of a level strictly inside its ranks, and no
    // two share a rank, so there are fewer than LEVELS of them: a list of fixed length, which
    // needs no allocation once out is being written.
    struct Groups {
        Group at[dip::LEVELS];
        std::size_t size = 0;

        void push(const Group& g) { at[size++] = g; }
        const Group* begin() const { return at; }
        const Group* end() const { return at + size; }
    };

    // A run of tied pixels from rank on, listed ones at list[first ..]: a group of the next round,
    // or given their level.
    void settle(const Group& run, const Index* list, Groups& next) const {
        const std::size_t c = run.size + run.flat;
        if (c > 1 && straddles(run.rank, run.rank + c)) {
            next.push(run);
            return;
        }
        const unsigned char level = levelAt(run.rank);
        for (std::size_t i = 0; i < run.size; ++i) out_[list[run.first + i]] = level;
        if (run.flat) {
            flats_[run.gray].kind = FlatBlock::ONE_LEVEL;
            flats_[run.gray].level = level;
        }
    }

    // Splits group g by key k, whose values its listed pixels have in keys (keys[i] that of
    // list[g.first + i]); its flat pixels have k * k times their gray level. spare and spareKeys
    // hold g.size entries, counts BYTE_VALUES.
    void split(const Group& g, int k, Index* list, Key* keys, Index* spare, Key* spareKeys,
               std::uint32_t* counts, Groups& next) const {
        Index* o = list + g.first;
        if (g.size >= 2) {
            const auto range = std::minmax_element(keys, keys + g.size);
            if (*range.first != *range.second) {
                if (g.size < SMALL_GROUP)
                    insertionSort(o, keys, g.size);
                else
                    radixSort(o, keys, g.size, *range.first, spare, spareKeys, counts);
            }
        }
        const unsigned flatKey = static_cast<unsigned>(k * k) * g.gray;
        bool flatLeft = g.flat > 0;
        std::size_t rank = g.rank;
        for (std::size_t i = 0; i < g.size || flatLeft;) {
            const unsigned key =
                i < g.size && (!flatLeft || keys[i] <= flatKey) ? keys[i] : flatKey;
            std::size_t j = i;
            while (j < g.size && keys[j] == key) ++j;
            const std::size_t flat = flatLeft && key == flatKey ? g.flat : 0;
            if (flat) flatLeft = false;
            settle({rank, g.first + i, j - i, flat, key, g.gray}, list, next);
            rank += j - i + flat;
            i = j;
        }
    }

    // The pixels of group g at the end, tied on every sum, ranked by position.
    void byPosition(const Group& g, const Index* list) const {
        if (g.flat) {
            flats_[g.gray] = {FlatBlock::RANKED, 0, g.rank, g.first, g.size};
            return;
        }
        Dealer dealer(end_, g.rank);
        for (std::size_t i = 0; i < g.size; ++i) out_[list[g.first + i]] = dealer.next();
    }

  private:
    const std::size_t* end_;
    unsigned char* out_;
    FlatBlock* flats_;
};

// Gives the flat pixels of every ranked block their levels, in one pass over the map of flat
// pixels (bits, a row of words words for each of h rows of w pixels) in position order.
void dealFlat(const unsigned char* in, std::size_t w, std::size_t h, const std::uint32_t* bits,
              std::size_t words, const FlatBlock* flats, const std::size_t* end, const Index* list,
              unsigned char* out) {
    std::optional<Dealer> dealers[dip::LEVELS];  // a ranked block's, by its gray level
    std::size_t listed[dip::LEVELS];             // the next listed pixel of a ranked block
    for (int v = 0; v < dip::LEVELS; ++v) {
        if (flats[v].kind != FlatBlock::RANKED) continue;
        dealers[v].emplace(end, flats[v].rank);
        listed[v] = flats[v].first;
    }
    auto dealListedBefore = [&](int v, std::size_t p) {
        const std::size_t stop = flats[v].first + flats[v].size;
        Dealer& d = *dealers[v];
        for (; listed[v] < stop && list[listed[v]] < p; ++listed[v])
            out[list[listed[v]]] = d.next();
    };
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint32_t* rowBits = bits + y * words;
        const std::size_t base = y * w;
        for (std::size_t word = 0; word < words; ++word) {
            std::uint32_t mask = rowBits[word];
            if (!mask) continue;
            const std::size_t x0 = base + 32 * word;
            if (mask == ~0u) {
                // 32 flat pixels side by side: one level's, since their squares overlap.
                const int v = in[x0];
                if (flats[v].kind == FlatBlock::ONE_LEVEL) {
                    std::memset(out + x0, flats[v].level, 32);
                    continue;
                }
                if (flats[v].kind == FlatBlock::RANKED) {
                    dealListedBefore(v, x0 + 32);
                    Dealer& d = *dealers[v];
                    for (std::size_t x = x0; x < x0 + 32;) {
                        const std::size_t run = std::min(d.sameLevel(), x0 + 32 - x);
                        std::memset(out + x, d.next(), run);
                        d.skip(run - 1);
                        x += run;
                    }
                }
                continue;
            }
            for (; mask; mask &= mask - 1) {
                const std::size_t p = x0 + static_cast<std::size_t>(__builtin_ctz(mask));
                const int v = in[p];
                if (flats[v].kind == FlatBlock::ONE_LEVEL) {
                    out[p] = flats[v].level;
                } else if (flats[v].kind == FlatBlock::RANKED) {
                    dealListedBefore(v, p);
                    out[p] = dealers[v]->next();
                }
            }
        }
    }
    for (int v = 0; v < dip::LEVELS; ++v)
        if (dealers[v]) dealListedBefore(v, w * h);
}

bool matchExactly(const unsigned char* in, int width, int height, const unsigned int* target,
                  unsigned char* out) {
    if (!in || !target || !out) return false;
    std::uint64_t total = 0;
    for (int z = 0; z < dip::LEVELS; ++z) total += target[z];
    if (total == 0) return false;
    if (width <= 0 || height <= 0) return true;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t n = w * h;
    if (n > UINT32_MAX) return false;

    // end[z]: the rank after the last one that gets level z.
    std::uint64_t scaledCounts[dip::LEVELS];
    scaleTarget(target, total, n, scaledCounts);
    std::size_t end[dip::LEVELS];
    std::size_t cum = 0;
    for (int z = 0; z < dip::LEVELS; ++z) end[z] = cum += scaledCounts[z];
    FlatBlock flats[dip::LEVELS];
    Ranking ranking(end, out, flats);
    using Group = Ranking::Group;

    // The first key, gray level: a level inside one output level needs no other.
    std::uint32_t grays[dip::LEVELS];
    const int threads = dip::threadCount();
    dip::kernels::countPixels(in, n, grays, threads);
    std::size_t first[dip::LEVELS];  // the rank of a level's first pixel
    bool tiedLevels = false;
    for (std::size_t v = 0, rank = 0; v < dip::LEVELS; rank += grays[v++]) {
        first[v] = rank;
        tiedLevels = tiedLevels || (grays[v] > 1 && ranking.straddles(rank, rank + grays[v]));
    }
    if (!tiedLevels) {
        unsigned char lut[dip::LEVELS];
        for (std::size_t v = 0; v < dip::LEVELS; ++v) lut[v] = ranking.levelAt(first[v]);
        dip::kernels::remap(in, n, lut, out, threads);
        return true;
    }

    // The map of flat pixels, one bit each, and the counts of each (level, S3) of the others, in
    // one pass down the image: a pixel's flatness is known once the row five below it is seen.
    // Every level has its row in the tables, so that no pixel needs a test of its level; a level
    // inside one output level gets it for each of its values. The counts start as zeroed pages,
    // which are mapped only where an S3 value occurs.
    const std::size_t words = (w + 31) / 32;
    const std::size_t pairs = dip::LEVELS * S3_VALUES;
    std::unique_ptr<std::uint32_t[]> bits(new (std::nothrow) std::uint32_t[words * h]);
    std::unique_ptr<unsigned char[]> runs(new (std::nothrow) unsigned char[w]());
    std::unique_ptr<Key[]> sums3(new (std::nothrow) Key[w]);
    std::unique_ptr<std::uint32_t, void (*)(void*)> pairCounts(
        static_cast<std::uint32_t*>(std::calloc(pairs, sizeof(std::uint32_t))), std::free);
    std::unique_ptr<std::int16_t[]> pairLevels(new (std::nothrow) std::int16_t[pairs]);
    if (!bits || !runs || !sums3 || !pairCounts || !pairLevels) return false;
    const dip::kernels::Kernels& k = dip::kernels::chosenKernels();
    auto rowOf = [&](std::size_t y) { return in + (y < h ? y : h - 1) * w; };
    auto sumsOf = [&](std::size_t y) {
        k.squareRow3(rowOf(y == 0 ? 0 : y - 1), rowOf(y), rowOf(y + 1), w, sums3.get());
    };
    const std::size_t lag = LAST_SQUARE / 2;
    std::size_t flatCount[dip::LEVELS] = {};
    std::uint32_t* pairCount = pairCounts.get();
    for (std::size_t y = 0; y < h + lag; ++y) {
        const unsigned char* above = y == 0 || y >= h ? rowOf(y) : rowOf(y - 1);
        const unsigned need = static_cast<unsigned>(std::min<std::size_t>(y + 1, LAST_SQUARE));
        if (y < lag) {
            // No pixel is known flat yet: these go to row 0's bits, rewritten below.
            k.flatRow(rowOf(y), above, w, runs.get(), need, bits.get());
            continue;
        }
        const std::size_t yc = y - lag;
        const std::uint32_t* rowBits = bits.get() + yc * words;
        k.flatRow(rowOf(y), above, w, runs.get(), need, bits.get() + yc * words);
        sumsOf(yc);
        const unsigned char* pixels = rowOf(yc);
        for (std::size_t word = 0; word < words; ++word) {
            const std::uint32_t mask = rowBits[word];
            const std::size_t x0 = 32 * word;
            const std::size_t stop = std::min(w, x0 + 32);
            if (mask == 0) {
                for (std::size_t x = x0; x < stop; ++x)
                    ++pairCount[pixels[x] * S3_VALUES + sums3[x]];
            } else if (mask == ~0u) {
                flatCount[pixels[x0]] += 32;
            } else {
                for (std::size_t x = x0; x < stop; ++x) {
                    if (mask >> (x - x0) & 1)
                        ++flatCount[pixels[x]];
                    else
                        ++pairCount[pixels[x] * S3_VALUES + sums3[x]];
                }
            }
        }
    }

    // Each (level, S3) value: its output level, or a group of the next round whose listed pixels
    // go to the list from counts' place; a level's flat pixels share the value 9 times the level.
    Ranking::Groups lists[2];
    Ranking::Groups* groups = &lists[0];
    std::size_t listed = 0;
    std::size_t largest = 0;  // listed pixels in one group, the most a later group has as well
    for (std::size_t v = 0; v < dip::LEVELS; ++v) {
        std::uint32_t* counts = pairCount + v * S3_VALUES;
        std::int16_t* levels = pairLevels.get() + v * S3_VALUES;
        std::size_t rank = first[v];
        for (std::size_t s = v; s < S3_VALUES && rank < first[v] + grays[v]; ++s) {
            const std::size_t flat = s == 9 * v ? flatCount[v] : 0;
            const std::size_t c = counts[s] + flat;
            if (c > 1 && ranking.straddles(rank, rank + c)) {
                levels[s] = -1;
                groups->push({rank, listed, counts[s], flat, static_cast<unsigned>(s),
                              static_cast<unsigned char>(v)});
                counts[s] = static_cast<std::uint32_t>(listed);
                listed += groups->at[groups->size - 1].size;
                largest = std::max(largest, groups->at[groups->size - 1].size);
            } else if (c > 0) {
                levels[s] = ranking.levelAt(rank);
                if (flat) flats[v] = {FlatBlock::ONE_LEVEL, ranking.levelAt(rank), 0, 0, 0};
            }
            rank += c;
        }
    }
    // Working memory besides the map and the tables, at most 14 bytes a pixel: the list of the
    // tied pixels (4) and their keys (2), the spares of the largest group's (6), and the sums of a
    // round over the whole image (2).
    std::unique_ptr<Index[]> list(new (std::nothrow) Index[listed + 1]);
    std::unique_ptr<Index[]> spare(new (std::nothrow) Index[largest + 1]);
    std::unique_ptr<Key[]> keys(new (std::nothrow) Key[listed + 1]);
    std::unique_ptr<Key[]> spareKeys(new (std::nothrow) Key[largest + 1]);
    std::unique_ptr<Index[]> rowTied(new (std::nothrow) Index[w + 1]);
    // The rounds sum the whole image if the first does: a round ties no more pixels than the one
    // before.
    const bool fewListed = listed <= n / WHOLE_IMAGE_SHARE;
    std::unique_ptr<Key[]> sums(fewListed ? nullptr : new (std::nothrow) Key[n + w + LAST_SQUARE]);
    if (!list || !spare || !keys || !spareKeys || !rowTied || (!fewListed && !sums)) return false;
    std::uint32_t counts[BYTE_VALUES];
    // Nothing is allocated from here on, so that out is written only by a call that succeeds.
    // Every pixel but the flat ones gets its level, or is listed. Without a branch on which: a
    // listed pixel's output is a placeholder until its rank is known, and its column is noted for
    // the end of the row, where it is listed and its S5 summed while the rows around it are in
    // the cache (unless the next round sums the whole image).
    for (std::size_t yc = 0; yc < h; ++yc) {
        sumsOf(yc);
        const std::uint32_t* rowBits = bits.get() + yc * words;
        const unsigned char* pixels = rowOf(yc);
        unsigned char* o = out + yc * w;
        std::size_t tied = 0;
        auto place = [&](std::size_t x) {
            const std::int16_t level = pairLevels[pixels[x] * S3_VALUES + sums3[x]];
            o[x] = static_cast<unsigned char>(level);
            rowTied[tied] = static_cast<Index>(x);
            tied += level < 0;
        };
        for (std::size_t word = 0; word < words; ++word) {
            const std::uint32_t mask = rowBits[word];
            const std::size_t x0 = 32 * word;
            const std::size_t stop = std::min(w, x0 + 32);
            if (mask == 0) {
                for (std::size_t x = x0; x < stop; ++x) place(x);
            } else if (mask != ~0u) {
                for (std::size_t x = x0; x < stop; ++x)
                    if (!(mask >> (x - x0) & 1)) place(x);
            }
        }
        for (std::size_t i = 0; i < tied; ++i) {
            const std::size_t x = rowTied[i];
            const std::uint32_t slot = pairCount[pixels[x] * S3_VALUES + sums3[x]]++;
            list[slot] = static_cast<Index>(yc * w + x);
            if (fewListed)
                keys[slot] = static_cast<Key>(sums3[x] + ringSum(in, w, h, x, yc, SQUARES[1]));
        }
    }
    pairCounts.reset();
    pairLevels.reset();

    Ranking::Groups* next = &lists[1];
    for (std::size_t r = 1; r < sizeof SQUARES / sizeof SQUARES[0] && groups->size > 0; ++r) {
        const int side = SQUARES[r];
        std::size_t tied = 0;
        for (const Group& g : *groups) tied += g.size;
        const bool whole = tied > n / WHOLE_IMAGE_SHARE;
        const bool summed = r == 1 && fewListed;  // in the pass above
        if (whole) squareSums(in, w, h, side, sums.get(), sums.get() + n);
        next->size = 0;
        for (const Group& g : *groups) {
            Key* key = keys.get() + g.first;
            const Index* pixels = list.get() + g.first;
            for (std::size_t i = 0; i < g.size && !summed; ++i)
                key[i] = static_cast<Key>(
                    whole ? sums[pixels[i]]
                          : g.key + ringSum(in, w, h, pixels[i] % w, pixels[i] / w, side));
            ranking.split(g, side, list.get(), key, spare.get(), spareKeys.get(), counts, *next);
        }
        std::swap(groups, next);
    }
    // The last key, position: every round kept each group's listed pixels in ascending position.
    for (const Group& g : *groups) ranking.byPosition(g, list.get());
    dealFlat(in, w, h, bits.get(), words, flats, end, list.get(), out);
    return true;
}

}  // namespace

namespace dip {
namespace kernels {
namespace rows {

void squareRow3Portable(const unsigned char* up, const unsigned char* mid,
                        const unsigned char* down, std::size_t width, std::uint16_t* sums) {
    unsigned previous = up[0] + mid[0] + down[0];  // the column left of x, clamped
    unsigned column = previous;
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t right = x + 1 < width ? x + 1 : x;
        const unsigned next = up[right] + mid[right] + down[right];
        sums[x] = static_cast<std::uint16_t>(previous + column + next);
        previous = column;
        column = next;
    }
}

void flatRowPortable(const unsigned char* row, const unsigned char* above, std::size_t width,
                     unsigned char* runs, unsigned need, std::uint32_t* bits) {
    const std::ptrdiff_t r = LAST_SQUARE / 2;
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width);
    auto breakAt = [&](std::ptrdiff_t j) { return j >= 0 && j + 1 < w && row[j] != row[j + 1]; };
    // breaks: the changes between neighbours j, j + 1 for j in [x - r, x + r - 1].
    int breaks = 0;
    for (std::ptrdiff_t j = -r; j < r; ++j) breaks += breakAt(j);
    std::memset(bits, 0, (width + 31) / 32 * sizeof *bits);
    for (std::ptrdiff_t x = 0; x < w; ++x) {
        unsigned run = 0;
        if (breaks == 0) run = row[x] != above[x] ? 1 : runs[x] < 255 ? runs[x] + 1u : 255;
        runs[x] = static_cast<unsigned char>(run);
        if (run >= need) bits[x / 32] |= 1u << (x % 32);
        breaks += breakAt(x + r) - breakAt(x - r);
    }
}

#if HISTVIEW_X86

__attribute__((target("avx2"))) void squareRow3Avx2(const unsigned char* up,
                                                    const unsigned char* mid,
                                                    const unsigned char* down, std::size_t width,
                                                    std::uint16_t* sums) {
    if (width < 18) {
        squareRow3Portable(up, mid, down, width, sums);
        return;
    }
    sums[0] = static_cast<std::uint16_t>(2 * (up[0] + mid[0] + down[0]) + up[1] + mid[1] +
                                         down[1]);  // column 0 twice: the left one repeats it
    std::size_t x = 1;
    for (; x + 17 <= width; x += 16) {
        const __m256i column0 = _mm256_add_epi16(
            _mm256_add_epi16(load16(up + x - 1), load16(mid + x - 1)), load16(down + x - 1));
        const __m256i column1 =
            _mm256_add_epi16(_mm256_add_epi16(load16(up + x), load16(mid + x)), load16(down + x));
        const __m256i column2 = _mm256_add_epi16(
            _mm256_add_epi16(load16(up + x + 1), load16(mid + x + 1)), load16(down + x + 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x),
                            _mm256_add_epi16(_mm256_add_epi16(column0, column1), column2));
    }
    _mm256_zeroupper();  // the tail may be SSE code: no stale upper halves
    squareRow3Tail(up, mid, down, width, x, sums);
}

__attribute__((target("avx2"))) void flatRowAvx2(const unsigned char* row,
                                                 const unsigned char* above, std::size_t width,
                                                 unsigned char* runs, unsigned need,
                                                 std::uint32_t* bits) {
    const std::size_t r = LAST_SQUARE / 2;
    const std::size_t words = (width + 31) / 32;
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i below = _mm256_set1_epi8(static_cast<char>(need - 1));
    for (std::size_t word = 0; word < words; ++word) {
        const std::size_t x = 32 * word;
        if (x < r || x + 32 + r > width) {
            bits[word] = flatWord(row, above, width, runs, need, x);
            continue;
        }
        const __m256i centre = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i same = _mm256_cmpeq_epi8(
            centre, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + x)));
        __m256i across = _mm256_set1_epi8(-1);
        for (std::size_t d = 1; d <= r; ++d) {
            across = _mm256_and_si256(
                across,
                _mm256_cmpeq_epi8(
                    centre, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x - d))));
            across = _mm256_and_si256(
                across,
                _mm256_cmpeq_epi8(
                    centre, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + d))));
        }
        // run = across ? (same as above ? run + 1 : 1) : 0, saturating at 255.
        const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs + x));
        const __m256i run =
            _mm256_and_si256(_mm256_adds_epu8(_mm256_and_si256(previous, same), one), across);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(runs + x), run);
        // run >= need as run > need - 1, unsigned: max(run, need - 1) != need - 1.
        const __m256i atMost = _mm256_cmpeq_epi8(_mm256_max_epu8(run, below), below);
        bits[word] = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(atMost));
    }
}

#endif

}  // namespace rows
}  // namespace kernels

bool specifyHistogramExact(const unsigned char* in, int width, int height,
                           const unsigned int* target, unsigned char* out) {
    try {
        return matchExactly(in, width, height, target, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace dip
