// exact16.cpp: exact histogram matching at 16 bits, and at 8 bits through a mask, by the rule of
// specifyHistogramExact: pixels ranked by gray level, then the sums of the squares around them,
// then position, and the scaled target's counts handed out in rank order.
//
// The ranking goes in rounds. The gray level alone places every pixel of a level whose ranks lie
// inside one output level; the others are listed, by level, in position order. Each round adds
// the next ring of each listed pixel to its key (S3 from the pixel itself, S5 from S3, ...),
// sorts each group of pixels tied so far by (key, position) and keeps as groups of the next round
// only the runs of equal keys whose ranks still straddle the end of an output level.
#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

#include "methods.h"
#include "methods16.h"

namespace {

// The square sizes of the keys after the gray level, in the order they break ties.
const int SQUARES[] = {3, 5, 7, 9, 11};

std::size_t clamped(std::size_t c, std::ptrdiff_t d, std::size_t size) {
    const std::ptrdiff_t t = static_cast<std::ptrdiff_t>(c) + d;
    return t < 0                                    ? 0
           : t >= static_cast<std::ptrdiff_t>(size) ? size - 1
                                                    : static_cast<std::size_t>(t);
}

// The pixels at distance r from (x, y) in the maximum norm, rows and columns clamped to the
// image (an edge pixel stands for those past it): Sk - S(k - 2) for k = 2 r + 1.
template <class Pixel>
std::uint32_t ringSum(const Pixel* in, std::size_t w, std::size_t h, std::size_t x, std::size_t y,
                      std::size_t r) {
    std::uint32_t sum = 0;
    if (x >= r && x + r < w && y >= r && y + r < h) {
        const Pixel* top = in + (y - r) * w + x - r;
        const Pixel* bottom = in + (y + r) * w + x - r;
        for (std::size_t d = 0; d <= 2 * r; ++d) sum += top[d] + bottom[d];
        for (std::size_t d = 1; d < 2 * r; ++d) sum += top[d * w] + top[d * w + 2 * r];
        return sum;
    }
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(r);
    for (std::ptrdiff_t d = -s; d <= s; ++d) {
        const std::size_t cx = clamped(x, d, w);
        sum += in[clamped(y, -s, h) * w + cx] + in[clamped(y, s, h) * w + cx];
        if (d != -s && d != s) {
            const std::size_t cy = clamped(y, d, h);
            sum += in[cy * w + clamped(x, -s, w)] + in[cy * w + clamped(x, s, w)];
        }
    }
    return sum;
}

// A listed pixel: its key so far and its row-major index.
struct Item {
    std::uint32_t key;
    std::uint32_t index;
};

// Groups below this size are sorted by insertion, which is stable and beats counting passes.
const std::size_t SMALL_GROUP = 64;
// The bits of a key a counting pass of the radix sort takes: 2048 buckets, 8 KiB of counts.
const int DIGIT_BITS = 11;

// Sorts items[0, count) by key, stably, so that items of equal keys keep their order; spare holds
// count items. Counting passes of DIGIT_BITS bits each over the keys less their least, as many
// as their range needs (none for a group of one key, as flat areas give).
void sortByKey(Item* items, std::size_t count, Item* spare) {
    if (count < SMALL_GROUP) {
        for (std::size_t i = 1; i < count; ++i) {
            const Item item = items[i];
            std::size_t j = i;
            for (; j > 0 && items[j - 1].key > item.key; --j) items[j] = items[j - 1];
            items[j] = item;
        }
        return;
    }
    std::uint32_t least = items[0].key;
    std::uint32_t most = items[0].key;
    for (std::size_t i = 1; i < count; ++i) {
        least = std::min(least, items[i].key);
        most = std::max(most, items[i].key);
    }
    Item* from = items;
    Item* to = spare;
    std::vector<std::size_t> buckets(std::size_t{1} << DIGIT_BITS);
    for (int shift = 0; shift < 32 && (most - least) >> shift != 0; shift += DIGIT_BITS) {
        std::fill(buckets.begin(), buckets.end(), 0);
        const std::uint32_t digits = (std::uint32_t{1} << DIGIT_BITS) - 1;
        for (std::size_t i = 0; i < count; ++i)
            ++buckets[((from[i].key - least) >> shift) & digits];
        std::size_t at = 0;
        for (std::size_t& b : buckets) {
            const std::size_t c = b;
            b = at;
            at += c;
        }
        for (std::size_t i = 0; i < count; ++i)
            to[buckets[((from[i].key - least) >> shift) & digits]++] = from[i];
        std::swap(from, to);
    }
    if (from != items) std::copy(from, from + count, items);
}

// Pixels tied on every key so far: items [begin, end) of the list, ranks from `rank` on.
struct Group {
    std::size_t begin, end;
    std::uint64_t rank;
};

template <class Pixel>
bool matchExactly(const Pixel* in, int width, int height, const unsigned int* target, Pixel* out,
                  const unsigned char* mask) {
    const std::size_t levels = std::size_t{1} << (8 * sizeof(Pixel));
    if (!in || !target || !out) return false;
    std::uint64_t total = 0;
    for (std::size_t z = 0; z < levels; ++z) total += target[z];
    if (total == 0) return false;
    if (width <= 0 || height <= 0) return true;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
    if (pixels > UINT32_MAX) return false;  // an index must fit 32 bits
    const std::size_t size = static_cast<std::size_t>(pixels);

    // The pixels in the mask by gray level, and the rank of each level's first one.
    std::vector<std::uint32_t> grays(levels, 0);
    for (std::size_t i = 0; i < size; ++i) grays[in[i]] += !mask || mask[i];
    std::uint64_t n = 0;
    std::vector<std::uint64_t> first(levels);
    for (std::size_t v = 0; v < levels; ++v) {
        first[v] = n;
        n += grays[v];
    }

    // The scaled counts: floor(target * N / T) each, one more to each of the levels with the
    // largest remainders, the lower level first among equal ones, until they add up to N; end[z]
    // is the rank past output level z's last.
    std::vector<std::uint64_t> end(levels);
    std::vector<std::uint64_t> remainder(levels);
    std::uint64_t given = 0;
    for (std::size_t z = 0; z < levels; ++z) {
        const std::uint64_t share = target[z] * n;  // below 2^32 * 2^32
        end[z] = share / total;
        remainder[z] = share % total;
        given += end[z];
    }
    if (given < n) {
        std::vector<std::uint32_t> byRemainder(levels);
        std::iota(byRemainder.begin(), byRemainder.end(), 0u);
        const std::size_t more = static_cast<std::size_t>(n - given);
        std::partial_sort(byRemainder.begin(), byRemainder.begin() + more, byRemainder.end(),
                          [&](std::uint32_t a, std::uint32_t b) {
                              return remainder[a] != remainder[b] ? remainder[a] > remainder[b]
                                                                  : a < b;
                          });
        for (std::size_t k = 0; k < more; ++k) ++end[byRemainder[k]];
    }
    for (std::size_t z = 1; z < levels; ++z) end[z] += end[z - 1];
    auto levelAt = [&](std::uint64_t rank) {
        return static_cast<Pixel>(std::upper_bound(end.begin(), end.end(), rank) - end.begin());
    };
    // Whether ranks [from, from + count) hold the end of an output level before their last.
    auto straddles = [&](std::uint64_t from, std::uint64_t count) {
        const auto e = std::upper_bound(end.begin(), end.end(), from);
        return e != end.end() && *e < from + count;
    };

    // The levels that one output level takes whole, and the list of the others' pixels, by
    // level, each level's in position order.
    std::vector<Pixel> lut(levels);
    std::vector<std::size_t> cursor(levels, 0);
    std::vector<unsigned char> tied(levels, 0);
    std::vector<Group> groups;
    std::size_t listed = 0;
    // first[v] grows with v: one sweep over the output levels finds each level's first one.
    for (std::size_t v = 0, z = 0; v < levels; ++v) {
        while (z + 1 < levels && end[z] <= first[v]) ++z;
        lut[v] = static_cast<Pixel>(z);
        tied[v] = grays[v] > 1 && end[z] < first[v] + grays[v];
        if (!tied[v]) continue;
        cursor[v] = listed;
        groups.push_back({listed, listed + grays[v], first[v]});
        listed += grays[v];
    }
    std::vector<Item> list(listed);
    // The radix sort's spare items, as many as the largest group has: a later round's groups are
    // parts of this round's.
    std::size_t largest = 0;
    for (const Group& g : groups) largest = std::max(largest, g.end - g.begin);
    std::vector<Item> spare(largest);
    std::vector<Pixel> dealt(listed);
    for (std::size_t i = 0; i < size && listed > 0; ++i)
        if ((!mask || mask[i]) && tied[in[i]])
            list[cursor[in[i]]++] = {in[i], static_cast<std::uint32_t>(i)};
    std::vector<Group> next;
    next.reserve(groups.size());

    for (const int side : SQUARES) {
        next.clear();
        for (const Group& g : groups) {
            Item* items = list.data() + g.begin;
            const std::size_t count = g.end - g.begin;
            const std::size_t r = static_cast<std::size_t>(side / 2);
            for (std::size_t k = 0; k < count; ++k)
                items[k].key += ringSum(in, w, h, items[k].index % w, items[k].index / w, r);
            // The list of a group is in position order, and a stable sort by key keeps it so
            // within each run of equal keys.
            sortByKey(items, count, spare.data());
            for (std::size_t k = 0; k < count;) {
                std::size_t run = k + 1;
                while (run < count && items[run].key == items[k].key) ++run;
                const std::uint64_t rank = g.rank + k;
                if (run - k > 1 && straddles(rank, run - k)) {
                    next.push_back({g.begin + k, g.begin + run, rank});
                } else {
                    // One output level: the run straddles none.
                    const Pixel level = levelAt(rank);
                    for (std::size_t j = k; j < run; ++j) dealt[g.begin + j] = level;
                }
                k = run;
            }
        }
        groups.swap(next);
    }
    // The last key, position: each group still tied is in position order.
    for (const Group& g : groups) {
        std::size_t z = levelAt(g.rank);
        for (std::size_t k = g.begin; k < g.end; ++k) {
            while (end[z] <= g.rank + (k - g.begin)) ++z;
            dealt[k] = static_cast<Pixel>(z);
        }
    }

    // Nothing is allocated from here on, so that out is written only by a call that succeeds.
    for (std::size_t i = 0; i < size; ++i) out[i] = !mask || mask[i] ? lut[in[i]] : in[i];
    for (std::size_t k = 0; k < list.size(); ++k) out[list[k].index] = dealt[k];
    return true;
}

template <class Pixel>
bool guarded(const Pixel* in, int width, int height, const unsigned int* target, Pixel* out,
             const unsigned char* mask) {
    try {
        return matchExactly(in, width, height, target, out, mask);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

namespace dip {

bool specifyHistogramExact16(const std::uint16_t* in, int width, int height,
                             const unsigned int* target, std::uint16_t* out,
                             const unsigned char* mask) {
    return guarded(in, width, height, target, out, mask);
}

bool specifyHistogramExactMasked(const unsigned char* in, int width, int height,
                                 const unsigned int* target, unsigned char* out,
                                 const unsigned char* mask) {
    if (!mask) return specifyHistogramExact(in, width, height, target, out);
    return guarded(in, width, height, target, out, mask);
}

}  // namespace dip
