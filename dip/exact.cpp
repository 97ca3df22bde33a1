// exact.cpp: exact histogram specification by ranking the pixels on local means.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "histogram.h"
#include "histogram_kernels.h"
#include "methods.h"

namespace {

using Index = std::uint32_t;  // a pixel's row-major index
using Key = std::uint16_t;    // Sk: at most 11 * 11 * 255 = 30855
const std::size_t MAX_KEY = 11 * 11 * 255;
const std::size_t S3_VALUES = 3 * 3 * 255 + 1;

// The square sizes of the keys after the gray level, in the order they break ties.
const int SQUARES[] = {3, 5, 7, 9, 11};
// Groups below this size are sorted by insertion, which is stable and beats counting passes.
const std::size_t SMALL_GROUP = 64;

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
// 256.
void radixSort(Index* order, Key* key, std::size_t g, Key low, Index* spareOrder, Key* spareKey,
               std::uint32_t* counts) {
    Index* from = order;
    Key* fromKey = key;
    Index* to = spareOrder;
    Key* toKey = spareKey;
    for (int shift = 0; shift < 16; shift += 8) {
        std::memset(counts, 0, 256 * sizeof *counts);
        for (std::size_t i = 0; i < g; ++i) ++counts[((fromKey[i] - low) >> shift) & 0xFF];
        std::uint32_t at = 0;
        for (int b = 0; b < 256; ++b) {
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

// The ranking, refined one key at a time. A group is a run of ranks whose pixels are tied on
// every key so far, its pixels listed in ascending position; only a group that straddles the end
// of a level needs the next key. The pixels of a key value that lies inside one level get that
// level at once; those of a value that straddles one become a group of the next round.
class Ranking {
  public:
    Ranking(const std::size_t* end, unsigned char* out) : end_(end), out_(out) {}

    // The level of rank r.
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
        std::size_t first;  // its pixels' place in the list
        std::size_t size;
    };

    // Splits group g of pixels list[g.first ..] by their keys (keys[i] the key of its pixel i):
    // resolved pixels are written out, tied ones stay in the group's place in the list, in order,
    // as the groups of the next round. spare and spareKeys hold g.size entries, counts and levels
    // MAX_KEY + 1.
    void split(const Group& g, Index* list, Key* keys, Index* spare, Key* spareKeys,
               std::vector<Group>& groups, std::uint32_t* counts, std::int16_t* levels) const {
        Index* o = list + g.first;
        const auto range = std::minmax_element(keys, keys + g.size);
        const Key low = *range.first;
        const std::size_t span = static_cast<std::size_t>(*range.second - low) + 1;
        if (span == 1) {
            groups.push_back(g);  // tied still, a flat area's pixels most often
            return;
        }
        if (g.size < SMALL_GROUP || span > 4 * g.size) {
            // Few pixels over many values: sort them, then take each run of one value.
            if (g.size < SMALL_GROUP) {
                insertionSort(o, keys, g.size);
            } else {
                radixSort(o, keys, g.size, low, spare, spareKeys, counts);
            }
            for (std::size_t i = 0; i < g.size;) {
                std::size_t j = i + 1;
                while (j < g.size && keys[j] == keys[i]) ++j;
                if (j - i > 1 && straddles(g.rank + i, g.rank + j)) {
                    groups.push_back({g.rank + i, g.first + i, j - i});
                } else {
                    const unsigned char level = levelAt(g.rank + i);
                    for (std::size_t t = i; t < j; ++t) out_[o[t]] = level;
                }
                i = j;
            }
            return;
        }
        // Counts per value give each value's ranks; one pass then places every pixel, the tied
        // ones through spare back to the front of the group's place.
        std::memset(counts, 0, span * sizeof *counts);
        for (std::size_t i = 0; i < g.size; ++i) ++counts[keys[i] - low];
        std::size_t tied = 0;
        places(g.rank, g.first, span, counts, levels, tied, groups);
        for (std::size_t i = 0; i < g.size; ++i) {
            const std::size_t v = keys[i] - low;
            if (levels[v] >= 0)
                out_[o[i]] = static_cast<unsigned char>(levels[v]);
            else
                spare[counts[v]++] = o[i];
        }
        std::memcpy(o, spare, tied * sizeof *o);
    }

    // For the values 0 .. span - 1 of a key, counts[v] pixels each, tied so far and ranked from
    // rank on: levels[v] the level of them all, or -1 when they straddle a level's end and become
    // a group of the next round, listed from origin + listed on; counts[v] is then their place
    // from origin.
    void places(std::size_t rank, std::size_t origin, std::size_t span, std::uint32_t* counts,
                std::int16_t* levels, std::size_t& listed, std::vector<Group>& groups) const {
        for (std::size_t v = 0; v < span; ++v) {
            const std::size_t c = counts[v];
            if (c > 1 && straddles(rank, rank + c)) {
                levels[v] = -1;
                groups.push_back({rank, origin + listed, c});
                counts[v] = static_cast<std::uint32_t>(listed);
                listed += c;
            } else if (c > 0) {
                levels[v] = levelAt(rank);
            }
            rank += c;
        }
    }

    // The pixels of group g at the end, tied on every sum: by position, as they are listed.
    void byPosition(const Group& g, const Index* list) const {
        for (std::size_t i = 0; i < g.size; ++i) out_[list[g.first + i]] = levelAt(g.rank + i);
    }

  private:
    const std::size_t* end_;
    unsigned char* out_;
};

}  // namespace

namespace dip {

bool specifyHistogramExact(const unsigned char* in, int width, int height,
                           const unsigned int* target, unsigned char* out) {
    if (!in || !target || !out) return false;
    std::uint64_t total = 0;
    for (int z = 0; z < LEVELS; ++z) total += target[z];
    if (total == 0) return false;
    if (width <= 0 || height <= 0) return true;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t n = w * h;
    if (n > UINT32_MAX) return false;

    // end[z]: the rank after the last one that gets level z.
    std::uint64_t scaledCounts[LEVELS];
    scaleTarget(target, total, n, scaledCounts);
    std::size_t end[LEVELS];
    std::size_t cum = 0;
    for (int z = 0; z < LEVELS; ++z) end[z] = cum += scaledCounts[z];
    Ranking ranking(end, out);
    using Group = Ranking::Group;

    // The first key, gray level: a level inside one output level is one table entry.
    std::uint32_t grays[LEVELS];
    kernels::countPixels(in, n, grays);
    unsigned char lut[LEVELS];
    std::size_t first[LEVELS];  // the rank of a level's first pixel
    // row[v]: a tied level's row in the tables of the second key, or NONE.
    const std::size_t NONE = LEVELS;
    std::size_t row[LEVELS];
    std::size_t rows = 0;
    for (std::size_t v = 0, rank = 0; v < LEVELS; rank += grays[v++]) {
        first[v] = rank;
        row[v] = grays[v] > 1 && ranking.straddles(rank, rank + grays[v]) ? rows++ : NONE;
        lut[v] = ranking.levelAt(rank);
    }
    kernels::remap(in, n, lut, out);
    if (rows == 0) return true;

    // The second key, S3, for the tied levels in two passes over the image in position order:
    // the counts of each (level, S3), then every pixel placed by them, given its level or listed
    // in its group of the next round, so the lists come out in ascending position.
    std::unique_ptr<Key[]> sums(new (std::nothrow) Key[n + w + SQUARES[4]]);
    const std::size_t pairs = rows * S3_VALUES;
    std::unique_ptr<std::uint32_t[]> pairCounts(new (std::nothrow) std::uint32_t[pairs]());
    std::unique_ptr<std::int16_t[]> pairLevels(new (std::nothrow) std::int16_t[pairs]);
    if (!sums || !pairCounts || !pairLevels) return false;
    squareSums(in, w, h, SQUARES[0], sums.get(), sums.get() + n);
    for (std::size_t p = 0; p < n; ++p)
        if (row[in[p]] != NONE) ++pairCounts[row[in[p]] * S3_VALUES + sums[p]];
    std::vector<Group> groups;
    std::size_t listed = 0;
    for (std::size_t v = 0; v < LEVELS; ++v)
        if (row[v] != NONE)
            ranking.places(first[v], 0, S3_VALUES, pairCounts.get() + row[v] * S3_VALUES,
                           pairLevels.get() + row[v] * S3_VALUES, listed, groups);
    // Working memory besides the sums (2 bytes a pixel), at most 12 bytes a pixel: the list of
    // the tied pixels and its spare (4 each), and their keys and its spare (2 each).
    std::unique_ptr<Index[]> list(new (std::nothrow) Index[listed]);
    std::unique_ptr<Index[]> spare(new (std::nothrow) Index[listed]);
    std::unique_ptr<Key[]> keys(new (std::nothrow) Key[listed]);
    std::unique_ptr<Key[]> spareKeys(new (std::nothrow) Key[listed]);
    std::unique_ptr<std::uint32_t[]> counts(new (std::nothrow) std::uint32_t[MAX_KEY + 1]);
    std::unique_ptr<std::int16_t[]> levels(new (std::nothrow) std::int16_t[MAX_KEY + 1]);
    if (!list || !spare || !keys || !spareKeys || !counts || !levels) return false;
    for (std::size_t p = 0; p < n; ++p) {
        if (row[in[p]] == NONE) continue;
        const std::size_t pair = row[in[p]] * S3_VALUES + sums[p];
        if (pairLevels[pair] >= 0)
            out[p] = static_cast<unsigned char>(pairLevels[pair]);
        else
            list[pairCounts[pair]++] = static_cast<Index>(p);
    }
    pairCounts.reset();
    pairLevels.reset();

    for (std::size_t r = 1; r < sizeof SQUARES / sizeof SQUARES[0] && !groups.empty(); ++r) {
        const int k = SQUARES[r];
        squareSums(in, w, h, k, sums.get(), sums.get() + n);
        std::vector<Group> nextGroups;
        for (const Group& g : groups) {
            Key* key = keys.get() + g.first;
            for (std::size_t i = 0; i < g.size; ++i) key[i] = sums[list[g.first + i]];
            ranking.split(g, list.get(), key, spare.get(), spareKeys.get(), nextGroups,
                          counts.get(), levels.get());
        }
        groups.swap(nextGroups);
    }
    // The last key, position: every round kept each group's pixels in ascending position.
    for (const Group& g : groups) ranking.byPosition(g, list.get());
    return true;
}

}  // namespace dip
