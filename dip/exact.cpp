// exact.cpp: exact histogram specification by ranking the pixels on local means.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "histogram.h"
#include "methods.h"

namespace {

using Index = std::uint32_t;  // a pixel's row-major index
using Key = std::uint16_t;    // Sk: at most 11 * 11 * 255 = 30855

// The square sizes of the keys after the gray level, in the order they break ties.
const int SQUARES[] = {3, 5, 7, 9, 11};
// Groups below this size are sorted by insertion, which is stable and beats two counting passes.
const std::size_t SMALL_GROUP = 64;

// A run of ranks [begin, end) whose pixels are tied on every key so far.
struct Group {
    std::size_t begin, end;
};

// The integral image, each entry the sum of the pixels above and left of it, itself included,
// modulo 2^32: a box sum is below 2^32, so differences of entries give it exactly.
class BoxSums {
  public:
    BoxSums(const unsigned char* in, std::size_t width, std::size_t height, std::uint32_t* table)
        : w(width), h(height), t(table) {
        for (std::size_t y = 0; y < h; ++y) {
            std::uint32_t row = 0;
            for (std::size_t x = 0; x < w; ++x) {
                row += in[y * w + x];
                t[y * w + x] = row + (y > 0 ? t[(y - 1) * w + x] : 0);
            }
        }
    }

    // The sum of the k x k square centred on pixel p, pixels past an edge replicating it: the
    // square clipped to the image, plus the edge rows and columns once more for each row or
    // column of the square that lies past them.
    Key square(Index p, int k) const {
        const std::int64_t r = k / 2;
        const std::int64_t x = p % w;
        const std::int64_t y = p / w;
        const std::int64_t W = static_cast<std::int64_t>(w);
        const std::int64_t H = static_cast<std::int64_t>(h);
        const std::int64_t x0 = x - r < 0 ? 0 : x - r, x1 = x + r >= W ? W - 1 : x + r;
        const std::int64_t y0 = y - r < 0 ? 0 : y - r, y1 = y + r >= H ? H - 1 : y + r;
        const std::uint32_t left = static_cast<std::uint32_t>(r - x > 0 ? r - x : 0);
        const std::uint32_t right =
            static_cast<std::uint32_t>(x + r - (W - 1) > 0 ? x + r - (W - 1) : 0);
        const std::uint32_t top = static_cast<std::uint32_t>(r - y > 0 ? r - y : 0);
        const std::uint32_t bottom =
            static_cast<std::uint32_t>(y + r - (H - 1) > 0 ? y + r - (H - 1) : 0);
        auto rows = [&](std::int64_t ya, std::int64_t yb) {
            std::uint32_t s = rect(ya, yb, x0, x1);
            if (left) s += left * rect(ya, yb, 0, 0);
            if (right) s += right * rect(ya, yb, W - 1, W - 1);
            return s;
        };
        std::uint32_t s = rows(y0, y1);
        if (top) s += top * rows(0, 0);
        if (bottom) s += bottom * rows(H - 1, H - 1);
        return static_cast<Key>(s);
    }

  private:
    std::uint32_t at(std::int64_t y, std::int64_t x) const {
        return y < 0 || x < 0 ? 0
                              : t[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
    }

    // The sum of rows ya..yb and columns xa..xb, inclusive.
    std::uint32_t rect(std::int64_t ya, std::int64_t yb, std::int64_t xa, std::int64_t xb) const {
        return at(yb, xb) - at(ya - 1, xb) - at(yb, xa - 1) + at(ya - 1, xa - 1);
    }

    std::size_t w, h;
    std::uint32_t* t;
};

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

// Sorts order[0..g) stably by key, whose entries match; the two spare buffers hold g entries.
void sortGroup(Index* order, Key* key, std::size_t g, Index* spareOrder, Key* spareKey) {
    if (g < SMALL_GROUP) {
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
        return;
    }
    // Two counting passes, low byte then high byte, each stable.
    Index* from = order;
    Key* fromKey = key;
    Index* to = spareOrder;
    Key* toKey = spareKey;
    for (int shift = 0; shift < 16; shift += 8) {
        std::size_t start[257] = {};
        for (std::size_t i = 0; i < g; ++i) ++start[((fromKey[i] >> shift) & 0xFF) + 1];
        if (start[((fromKey[0] >> shift) & 0xFF) + 1] == g) continue;  // one bucket: in order
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        for (std::size_t i = 0; i < g; ++i) {
            const std::size_t at = start[(fromKey[i] >> shift) & 0xFF]++;
            to[at] = from[i];
            toKey[at] = fromKey[i];
        }
        std::swap(from, to);
        std::swap(fromKey, toKey);
    }
    if (from != order) {
        std::memcpy(order, from, g * sizeof *order);
        std::memcpy(key, fromKey, g * sizeof *key);
    }
}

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
    std::uint64_t counts[LEVELS];
    scaleTarget(target, total, n, counts);
    std::size_t end[LEVELS];
    std::size_t cum = 0;
    for (int z = 0; z < LEVELS; ++z) end[z] = cum += counts[z];
    // Whether ranks [begin, stop) straddle the end of a level, so that their order matters.
    auto straddles = [&end](std::size_t begin, std::size_t stop) {
        const std::size_t* first = std::upper_bound(end, end + LEVELS, begin);
        return first != end + LEVELS && *first < stop;
    };

    // Working memory, 16 bytes a pixel at most: the ranking and the integral image (4 each), and
    // for sorting a group the keys, a spare ranking and spare keys (8).
    std::unique_ptr<Index[]> order(new (std::nothrow) Index[n]);
    if (!order) return false;

    // The first key: gray level, by one counting pass, positions ascending within a level.
    std::size_t start[LEVELS + 1] = {};
    for (std::size_t p = 0; p < n; ++p) ++start[in[p] + 1];
    for (int v = 0; v < LEVELS; ++v) start[v + 1] += start[v];
    std::vector<Group> tied;
    for (int v = 0; v < LEVELS; ++v)
        if (start[v + 1] - start[v] > 1 && straddles(start[v], start[v + 1]))
            tied.push_back({start[v], start[v + 1]});
    {
        std::size_t next[LEVELS];
        std::memcpy(next, start, sizeof next);
        for (std::size_t p = 0; p < n; ++p) order[next[in[p]]++] = static_cast<Index>(p);
    }

    // The local sums, each computed only for the pixels still tied, in groups that straddle a
    // level's end: at most one such group per level end, so few groups, however many pixels.
    if (!tied.empty()) {
        std::unique_ptr<std::uint32_t[]> integral(new (std::nothrow) std::uint32_t[n]);
        if (!integral) return false;
        const BoxSums sums(in, w, h, integral.get());
        std::size_t largest = 0;
        for (const Group& g : tied) largest = g.end - g.begin > largest ? g.end - g.begin : largest;
        std::unique_ptr<Key[]> keys(new (std::nothrow) Key[2 * largest]);
        std::unique_ptr<Index[]> spare(new (std::nothrow) Index[largest]);
        if (!keys || !spare) return false;
        for (int k : SQUARES) {
            std::vector<Group> still;
            for (const Group& g : tied) {
                Index* o = order.get() + g.begin;
                const std::size_t size = g.end - g.begin;
                for (std::size_t i = 0; i < size; ++i) keys[i] = sums.square(o[i], k);
                sortGroup(o, keys.get(), size, spare.get(), keys.get() + largest);
                for (std::size_t i = 0; i < size;) {
                    std::size_t j = i + 1;
                    while (j < size && keys[j] == keys[i]) ++j;
                    if (j - i > 1 && straddles(g.begin + i, g.begin + j))
                        still.push_back({g.begin + i, g.begin + j});
                    i = j;
                }
            }
            tied.swap(still);
            if (tied.empty()) break;
        }
    }
    // The last key, position, holds already: every sort kept the ascending positions of ties.

    std::size_t rank = 0;
    for (int z = 0; z < LEVELS; ++z)
        for (; rank < end[z]; ++rank) out[order[rank]] = static_cast<unsigned char>(z);
    return true;
}

}  // namespace dip
