// Counting: the strategies' tables, the block loops of the dispatch table's rows, and the
// calibration that picks a strategy for each image.
#include "histogram_kernels.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "histogram.h"
#include "kernel_rows.h"
#include "threads.h"

#if HISTVIEW_X86
#include <immintrin.h>
#include <x86intrin.h>
#endif

namespace {

using dip::LEVELS;
using dip::kernels::Path;
using dip::kernels::Strategy;
using dip::kernels::Tally;

const std::size_t BLOCK = 32;
const int SINGLE_TABLES = 8;
// Words from one single table to the next: 256 plus one 64-byte line, so that the eight counters
// of one level lie 1088 bytes apart and never share their address bits below 4 KiB (a load that
// seems to alias an older store at 4 KiB waits for it).
const int SINGLE_STRIDE = 272;
const std::size_t PAIRS = 65536;

// Calibration: slices of the block, spread over it, each cut into one piece per candidate, each
// piece counted by its candidate into that candidate's tally and timed. A piece is 1/768 of the
// block, a whole number of blocks. Every candidate meets its pieces as the
// winner will meet the rest, straight from memory: the piece after the one a candidate counted
// was never read, and on images that count near the speed of memory a warm piece would flatter
// the tables that miss the first-level cache. The candidates take the pieces of each slice in
// another order, and after the first two slices a candidate that has cost more than twice the
// best one leaves the race. Every tally is summed at the end, except a losing pair table's where
// the winner would count its pieces again in fewer ticks than summing the table's 65536 entries
// takes (the winner counts them again), unless only runs went to it, which costs nothing to sum. A
// piece is 64 KiB at most: on shorter ones the wait for the first lines from memory weighs on the
// fast candidates more than on the others. So the candidates that lose cost a fraction of a percent
// of the call, even where one of them is many times slower than the winner, while six slices still
// see the image's parts.
const int SLICES = 6;
const int PRUNE_AFTER = 2;
const std::size_t SLICE_SHARE = 768;
const std::size_t SLICE_MAX = std::size_t{64} << 10;
// Below this many pixels the pair tables' fixed costs (zeroing 128 or 256 KiB, folding 65536
// entries) exceed a few percent of the call: they are not candidates.
const std::size_t PAIR_MIN_PIXELS = std::size_t{2} << 20;
// The bytes of a block's next row asked for before a row is counted. Each row of a strided block
// (a CLAHE tile's: 1 KiB rows 8 KiB apart in an 8192-pixel image) starts a stream of its own in a
// new page, which the hardware prefetcher follows only after its first lines have missed.
// Measured on CLAHE's 64 tiles of 1024 x 1024 on the Xeon of docs/performance.md: 39 ms to count
// them on one thread without, 31 with; 9.2 and 6.7 ms on eight threads.
const std::size_t ROW_PREFETCH = 512;
// The pixels a thread of a count must have to repay its start: about 20 us to hand work to
// oneTBB's threads while they still spin after the last call, up to a few hundred microseconds
// once they sleep, on a host whose other programs keep CPUs busy; one thread counts 512 Ki
// pixels of noise in about 190 us. Measured on the Xeon of docs/performance.md, other programs
// running: 1 Mi pixels took 367 us on one thread and 253 on two, threads spinning, and 426 and
// 417 asleep (274 on four); 256 Ki pixels 92 and 69 spinning, but 130 and 146 asleep.
const std::size_t COUNT_GRAIN = std::size_t{512} << 10;

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Counter ticks, as cheap to read as possible: the time-stamp counter on x86.
std::uint64_t ticks() {
#if HISTVIEW_X86
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The 32 pixels at p into counter, written out: -O2 does not unroll a loop over them. Always
// inlined, also into the loops compiled for an instruction set of their own.
template <class Counter>
__attribute__((always_inline)) inline void add32(Counter& counter, const unsigned char* p) {
    counter.add8(load64(p));
    counter.add8(load64(p + 8));
    counter.add8(load64(p + 16));
    counter.add8(load64(p + 24));
}

// A counter that FOLDS tells countBlocks how many blocks it may add before it must fold its
// narrow counters into wide ones (room), and folds when countBlocks has spent that room (spend).
// Those whose counters cannot overflow do not fold.
struct Unbounded {
    static constexpr bool FOLDS = false;
};

// EIGHT_TABLES: pixel k of every 8 goes to table k.
struct EightTables : Unbounded {
    std::uint32_t table[SINGLE_TABLES][SINGLE_STRIDE] = {};

    // The bytes of a 32-bit half come out with byte moves and shifts.
    __attribute__((always_inline)) void add8(std::uint64_t word) {
        const std::uint32_t low = static_cast<std::uint32_t>(word);
        const std::uint32_t high = static_cast<std::uint32_t>(word >> 32);
        ++table[0][low & 0xFF];
        ++table[1][(low >> 8) & 0xFF];
        ++table[2][(low >> 16) & 0xFF];
        ++table[3][low >> 24];
        ++table[4][high & 0xFF];
        ++table[5][(high >> 8) & 0xFF];
        ++table[6][(high >> 16) & 0xFF];
        ++table[7][high >> 24];
    }

    void addTo(std::uint32_t* counts) const {
        for (int v = 0; v < LEVELS; ++v)
            for (int t = 0; t < SINGLE_TABLES; ++t) counts[v] += table[t][v];
    }
};

// 16-bit counters, each carrying 65536 into a 32-bit table of the same length when it wraps; the
// carry table is allocated at the first wrap. Wraps are rare (one per 65536 increments of one
// counter at most), so their branch is nearly free. The wrap is expected not to happen but not
// marked cold: GCC 12 then moved whole loops of the pair table out of line, a fifth slower.
template <std::size_t Length>
struct CarriedCounters {
    std::uint16_t low[Length] = {};
    std::unique_ptr<std::uint32_t[]> carry;

    __attribute__((always_inline)) void increment(std::size_t k) {
        if (__builtin_expect(++low[k] == 0, 0)) wrap(k);
    }

    __attribute__((noinline)) void wrap(std::size_t k) {
        if (!carry) carry.reset(new std::uint32_t[Length]());
        carry[k] += 0x10000;
    }

    std::uint32_t at(std::size_t k) const { return low[k] + (carry ? carry[k] : 0); }

    // Zeroes counters [from, from + n).
    void clear(std::size_t from, std::size_t n) {
        std::memset(low + from, 0, n * sizeof low[0]);
        if (carry) std::memset(carry.get() + from, 0, n * sizeof carry[0]);
    }
};

// 32-bit counters, for the wide pair table: they cannot wrap (an image has fewer than 2^31
// pixels).
template <std::size_t Length>
struct WideCounters {
    std::uint32_t low[Length] = {};

    __attribute__((always_inline)) void increment(std::size_t k) { ++low[k]; }

    std::uint32_t at(std::size_t k) const { return low[k]; }

    // Zeroes counters [from, from + n).
    void clear(std::size_t from, std::size_t n) { std::memset(low + from, 0, n * sizeof low[0]); }
};

// PAIR_TABLE and WIDE_PAIR_TABLE: entry p counts the neighbours whose two bytes, read as one
// little- or big-endian 16-bit word, make p; either way both bytes of p are counted.
template <class Counters>
struct PairTable : Unbounded {
    Counters pairs;

    __attribute__((always_inline)) void add8(std::uint64_t word) {
        pairs.increment(word & 0xFFFF);
        pairs.increment((word >> 16) & 0xFFFF);
        pairs.increment((word >> 32) & 0xFFFF);
        pairs.increment(word >> 48);
    }

    // Adds the table to counts and zeroes it, each row while it is in the first-level cache. Row a
    // of the table holds the pairs (a, b): its sum counts a, and the column sums count b.
    void drainTo(std::uint32_t* counts) {
        std::uint32_t columns[LEVELS] = {};
        for (int a = 0; a < LEVELS; ++a) {
            const std::size_t first = static_cast<std::size_t>(a) * LEVELS;
            std::uint32_t row = 0;
            for (int b = 0; b < LEVELS; ++b) {
                const std::uint32_t c = pairs.at(first + b);
                row += c;
                columns[b] += c;
            }
            pairs.clear(first, LEVELS);
            counts[a] += row;
        }
        for (int b = 0; b < LEVELS; ++b) counts[b] += columns[b];
    }

    void clear() { pairs.clear(0, PAIRS); }
};

using NarrowPairs = PairTable<CarriedCounters<PAIRS>>;
using WidePairs = PairTable<WideCounters<PAIRS>>;

// TWO_TABLES: the even bytes of a word to counter 2 v, the odd ones to 2 v + 1, in 16-bit
// counters folded into 32-bit totals before any can wrap: a block adds at most 16 to a counter,
// so 4095 blocks fit, and folding 512 counters every 131040 pixels costs next to nothing. No test
// for a wrap after each increment, which costs a tenth of the count where these tables win.
struct TwoTables {
    static constexpr bool FOLDS = true;
    static constexpr std::size_t FOLD_BLOCKS = 0xFFFF / (BLOCK / 2);
    std::uint16_t low[2 * LEVELS] = {};
    std::uint32_t total[2 * LEVELS] = {};
    std::size_t room = FOLD_BLOCKS;

    __attribute__((always_inline)) void add8(std::uint64_t word) {
        ++low[(word & 0xFF) * 2];
        ++low[((word >> 8) & 0xFF) * 2 + 1];
        ++low[((word >> 16) & 0xFF) * 2];
        ++low[((word >> 24) & 0xFF) * 2 + 1];
        ++low[((word >> 32) & 0xFF) * 2];
        ++low[((word >> 40) & 0xFF) * 2 + 1];
        ++low[((word >> 48) & 0xFF) * 2];
        ++low[(word >> 56) * 2 + 1];
    }

    void spend(std::size_t blocks) {
        room -= blocks;
        if (room == 0) fold();
    }

    __attribute__((noinline)) void fold() {
        for (int k = 0; k < 2 * LEVELS; ++k) {
            total[k] += low[k];
            low[k] = 0;
        }
        room = FOLD_BLOCKS;
    }

    void addTo(std::uint32_t* counts) const {
        for (int v = 0; v < LEVELS; ++v)
            counts[v] += total[2 * v] + low[2 * v] + total[2 * v + 1] + low[2 * v + 1];
    }
};

// Whether the 32 bytes at p all equal p[0].
bool flatBlock(const unsigned char* p) {
    const std::uint64_t first = p[0] * std::uint64_t{0x0101010101010101};
    return ((load64(p) ^ first) | (load64(p + 8) ^ first) | (load64(p + 16) ^ first) |
            (load64(p + 24) ^ first)) == 0;
}

// The tests for flat blocks: whether the 32 bytes at p all equal p[0].
struct FlatPortable {
    static bool test(const unsigned char* p) { return flatBlock(p); }
};

#if HISTVIEW_X86

struct FlatSsse3 {
    __attribute__((target("ssse3"))) static bool test(const unsigned char* p) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i first = _mm_shuffle_epi8(a, _mm_setzero_si128());
        return _mm_movemask_epi8(
                   _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first))) == 0xFFFF;
    }
};

struct FlatAvx2 {
    __attribute__((target("avx2"))) static bool test(const unsigned char* p) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i first = _mm256_broadcastb_epi8(_mm256_castsi256_si128(x));
        return _mm256_movemask_epi8(_mm256_cmpeq_epi8(x, first)) == -1;
    }
};

#endif

// Counts the whole blocks of src into counter and, for its flat blocks, into runs, and returns the
// bytes counted. A flat block adds its length to a run kept in a register while the level stays
// the same, so that a flat area is no chain of increments of one counter in memory. A block of
// noise nearly always fails the first comparison, which costs next to nothing. One iteration
// makes at most 32 increments: with many more, or exactly one, a processor may stop forwarding a
// counter's store to its next increment, and a periodic image becomes a chain of slow ones. The
// blocks go in runs no longer than the counter's room, each run's end a chance for it to fold.
template <class Flat, class Counter>
__attribute__((always_inline)) inline void countBlockAt(const unsigned char* p, Counter& counter,
                                                        std::uint32_t* runs,
                                                        unsigned char& runLevel,
                                                        std::uint32_t& runLength) {
    if (p[0] == p[BLOCK - 1] && Flat::test(p)) {
        if (p[0] != runLevel) {
            runs[runLevel] += runLength;
            runLevel = p[0];
            runLength = 0;
        }
        runLength += BLOCK;
    } else {
        add32(counter, p);
    }
}

template <class Flat, class Counter>
__attribute__((always_inline)) inline std::size_t countBlocks(const unsigned char* src,
                                                              std::size_t n, Counter& counter,
                                                              std::uint32_t* runs) {
    unsigned char runLevel = 0;
    std::uint32_t runLength = 0;
    std::size_t i = 0;
    if constexpr (!Counter::FOLDS) {
        // One loop: the runs' bounds cost the pair tables a tenth at -O2.
        for (; i + BLOCK <= n; i += BLOCK)
            countBlockAt<Flat>(src + i, counter, runs, runLevel, runLength);
    } else {
        while (i + BLOCK <= n) {
            const std::size_t left = (n - i) / BLOCK;
            const std::size_t blocks = left < counter.room ? left : counter.room;
            for (const std::size_t end = i + blocks * BLOCK; i < end; i += BLOCK)
                countBlockAt<Flat>(src + i, counter, runs, runLevel, runLength);
            counter.spend(blocks);
        }
    }
    runs[runLevel] += runLength;
    return i;
}

// The thread's table of type Table: allocated, zero, at its first use, kept until the thread ends.
template <class Table>
Table* threadTable() {
    thread_local std::unique_ptr<Table> table;
    if (!table) table.reset(new Table);
    return table.get();
}

}  // namespace

namespace dip {
namespace kernels {

// Every strategy's tables, and the pixels counted into them. The pair tables (128 and 256 KiB) are
// the thread's own, lent to one tally at a time only if asked for, and zeroed before the tally
// gives them back, unless no pixel went to a table: allocating and zeroing them at each call cost
// a flat image, counted at the speed of memory, 3 to 6 % of the call in page faults, before they
// could lose, and summing or zeroing a table nothing went to would cost as much again.
struct Tally {
    std::uint32_t runs[LEVELS] = {};
    EightTables eight;
    TwoTables two;
    NarrowPairs* pairs = nullptr;
    WidePairs* widePairs = nullptr;
    std::size_t pixels = 0;

    Tally() = default;
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;

    ~Tally() {
        if (byRunsOnly()) return;
        if (pairs) pairs->clear();
        if (widePairs) widePairs->clear();
    }

    // Whether every pixel was counted in runs (flat blocks and tails), none in a table.
    bool byRunsOnly() const {
        std::size_t inRuns = 0;
        for (int v = 0; v < LEVELS; ++v) inRuns += runs[v];
        return inRuns == pixels;
    }

    void prepare(Strategy strategy) {
        if (strategy == Strategy::PAIR_TABLE && !pairs) pairs = threadTable<NarrowPairs>();
        if (strategy == Strategy::WIDE_PAIR_TABLE && !widePairs)
            widePairs = threadTable<WidePairs>();
    }

    // Adds the pixels that do not fill a block one by one.
    void addTail(const unsigned char* src, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ++runs[src[i]];
    }

    // Writes the tally's counts to counts and gives the pair tables back, zeroed.
    void drainTo(std::uint32_t* counts) {
        for (int v = 0; v < LEVELS; ++v) counts[v] = runs[v];
        if (byRunsOnly()) {
            pairs = nullptr;
            widePairs = nullptr;
            return;
        }
        eight.addTo(counts);
        two.addTo(counts);
        if (pairs) pairs->drainTo(counts);
        if (widePairs) widePairs->drainTo(counts);
        pairs = nullptr;
        widePairs = nullptr;
    }
};

}  // namespace kernels
}  // namespace dip

namespace {

template <class Flat>
__attribute__((always_inline)) inline std::size_t countWith(Strategy strategy,
                                                            const unsigned char* src, std::size_t n,
                                                            Tally& tally) {
    switch (strategy) {
        case Strategy::PAIR_TABLE:
            return countBlocks<Flat>(src, n, *tally.pairs, tally.runs);
        case Strategy::WIDE_PAIR_TABLE:
            return countBlocks<Flat>(src, n, *tally.widePairs, tally.runs);
        case Strategy::TWO_TABLES:
            return countBlocks<Flat>(src, n, tally.two, tally.runs);
        case Strategy::EIGHT_TABLES:
            break;
    }
    return countBlocks<Flat>(src, n, tally.eight, tally.runs);
}

using CountBlocks = std::size_t (*)(Strategy, const unsigned char*, std::size_t, Tally&);

// A block of rows x width pixels, stride bytes apart, whose pixels are numbered row by row.
struct Block {
    const unsigned char* src;
    std::size_t width;
    std::size_t rows;
    std::size_t stride;
};

// Counts pixels [from, to) of block into tally with strategy.
void countRange(CountBlocks count, Strategy strategy, const Block& block, std::size_t from,
                std::size_t to, Tally& tally) {
    tally.prepare(strategy);
    while (from < to) {
        const std::size_t row = from / block.width;
        const std::size_t column = from % block.width;
        const std::size_t length =
            to - from < block.width - column ? to - from : block.width - column;
        const unsigned char* p = block.src + row * block.stride + column;
        if (row + 1 < block.rows) {
            const unsigned char* next = block.src + (row + 1) * block.stride;
            const std::size_t ahead = block.width < ROW_PREFETCH ? block.width : ROW_PREFETCH;
            for (std::size_t k = 0; k < ahead; k += 64) __builtin_prefetch(next + k);
        }
        const std::size_t done = count(strategy, p, length, tally);
        tally.addTail(p + done, length - done);
        tally.pixels += length;
        from += length;
    }
}

// The calibration's slices: SLICES ranges, each of `pieces` pieces of one length, spread evenly
// over the pixels, in ascending order, none overlapping.
struct Slices {
    std::size_t start[SLICES];
    std::size_t piece;
};

Slices slicesOf(std::size_t pixels, int pieces) {
    Slices s;
    std::size_t piece = pixels / SLICE_SHARE;
    piece = (piece < SLICE_MAX ? piece : SLICE_MAX) / BLOCK * BLOCK;
    s.piece = piece;
    // Starts on a multiple of the block, so that the rest of the image keeps its blocks too.
    for (int k = 0; k < SLICES; ++k)
        s.start[k] = (pixels / (2 * SLICES) * (2 * k + 1) - piece * pieces / 2) / BLOCK * BLOCK;
    return s;
}

// Counts block: piece j of slice k with candidate (k + j) % many if it is still in the race (its
// ticks summed), else with the best so far, then the rest with the fastest, and again with the
// fastest the pieces of a tally not to be summed. Returns the fastest candidate; the whole count
// is the sum of the tallies whose summed entry it sets.
int calibrateAndCount(CountBlocks count, const Block& block, Tally* tallies,
                      const Strategy* candidates, int many, bool* summed) {
    const std::size_t pixels = block.width * block.rows;
    const Slices slices = slicesOf(pixels, many);
    std::uint64_t spent[dip::kernels::STRATEGIES] = {};
    bool racing[dip::kernels::STRATEGIES] = {};
    int counter[SLICES][dip::kernels::STRATEGIES];  // the candidate that counted each piece
    for (int c = 0; c < many; ++c) {
        tallies[c].prepare(candidates[c]);
        racing[c] = true;
    }
    int best = 0;
    for (int k = 0; k < SLICES; ++k) {
        for (int j = 0; j < many; ++j) {
            const int c = (k + j) % many;
            const int by = racing[c] ? c : best;
            const std::size_t from = slices.start[k] + j * slices.piece;
            const std::uint64_t start = ticks();
            countRange(count, candidates[by], block, from, from + slices.piece, tallies[by]);
            if (racing[c]) spent[c] += ticks() - start;
            counter[k][j] = by;
        }
        best = -1;
        for (int c = 0; c < many; ++c)
            if (racing[c] && (best < 0 || spent[c] < spent[best])) best = c;
        if (k + 1 == PRUNE_AFTER)
            for (int c = 0; c < many; ++c) racing[c] = racing[c] && spent[c] <= 2 * spent[best];
    }
    // Summing a pair table costs about a tick per entry; counting a loser's pieces again costs
    // the winner what its own pieces cost it, per piece.
    std::uint64_t pieces[dip::kernels::STRATEGIES] = {};
    for (int k = 0; k < SLICES; ++k)
        for (int j = 0; j < many; ++j) ++pieces[counter[k][j]];
    for (int c = 0; c < many; ++c)
        summed[c] =
            c == best || spent[best] / SLICES * pieces[c] >= PAIRS || tallies[c].byRunsOnly() ||
            (candidates[c] != Strategy::PAIR_TABLE && candidates[c] != Strategy::WIDE_PAIR_TABLE);
    std::size_t from = 0;
    for (int k = 0; k < SLICES; ++k) {
        countRange(count, candidates[best], block, from, slices.start[k], tallies[best]);
        for (int j = 0; j < many; ++j) {
            const std::size_t piece = slices.start[k] + j * slices.piece;
            if (!summed[counter[k][j]])
                countRange(count, candidates[best], block, piece, piece + slices.piece,
                           tallies[best]);
        }
        from = slices.start[k] + slices.piece * many;
    }
    countRange(count, candidates[best], block, from, pixels, tallies[best]);
    return best;
}

// The strategies worth timing for a block of this many pixels.
int candidatesFor(std::size_t pixels, Strategy* candidates) {
    int many = 0;
    candidates[many++] = Strategy::EIGHT_TABLES;
    candidates[many++] = Strategy::TWO_TABLES;
    if (pixels >= PAIR_MIN_PIXELS) {
        candidates[many++] = Strategy::PAIR_TABLE;
        candidates[many++] = Strategy::WIDE_PAIR_TABLE;
    }
    return many;
}

// countBlock's choice, for one block or for the chunks one thread counts: the first part
// calibrates (or takes EIGHT_TABLES below CALIBRATION_PIXELS), and the later parts go to the
// winner's tally. The pair tables are candidates when the pixels expected in all reach
// PAIR_MIN_PIXELS, as their fixed costs are paid once for all the parts.
class ChosenCount {
  public:
    explicit ChosenCount(std::size_t expected) : many_(candidatesFor(expected, candidates_)) {}

    void add(const Block& block) {
        const std::size_t pixels = block.width * block.rows;
        if (pixels == 0) return;
        const auto count = dip::kernels::chosenKernels().countBlocks;
        if (best_ < 0 && pixels < dip::kernels::CALIBRATION_PIXELS) {
            best_ = 0;  // EIGHT_TABLES, the first candidate
            summed_[0] = true;
        }
        if (best_ < 0)
            best_ = calibrateAndCount(count, block, tallies_, candidates_, many_, summed_);
        else
            countRange(count, candidates_[best_], block, 0, pixels, tallies_[best_]);
    }

    Strategy strategy() const { return candidates_[best_ < 0 ? 0 : best_]; }

    // Writes the counts of every part to counts.
    void drainTo(std::uint32_t* counts) {
        for (int v = 0; v < LEVELS; ++v) counts[v] = 0;
        std::uint32_t part[LEVELS];
        for (int c = 0; c < many_; ++c) {
            if (c != best_ && !(best_ >= 0 && summed_[c])) continue;
            tallies_[c].drainTo(part);
            for (int v = 0; v < LEVELS; ++v) counts[v] += part[v];
        }
    }

  private:
    Strategy candidates_[dip::kernels::STRATEGIES];
    const int many_;
    Tally tallies_[dip::kernels::STRATEGIES];
    bool summed_[dip::kernels::STRATEGIES] = {};
    int best_ = -1;
};

// countBlock's choice for one block: returns the strategy it took.
Strategy countChosen(const unsigned char* src, std::size_t width, std::size_t rows,
                     std::size_t stride, std::uint32_t* counts) {
    ChosenCount chosen(width * rows);
    chosen.add(Block{src, width, rows, stride});
    chosen.drainTo(counts);
    return chosen.strategy();
}

}  // namespace

namespace dip {
namespace kernels {

namespace rows {

std::size_t countPortable(Strategy strategy, const unsigned char* src, std::size_t n,
                          Tally& tally) {
    return countWith<FlatPortable>(strategy, src, n, tally);
}

#if HISTVIEW_X86

__attribute__((target("ssse3"), flatten)) std::size_t countSsse3(Strategy strategy,
                                                                 const unsigned char* src,
                                                                 std::size_t n, Tally& tally) {
    return countWith<FlatSsse3>(strategy, src, n, tally);
}

__attribute__((target("avx2"), flatten)) std::size_t countAvx2(Strategy strategy,
                                                               const unsigned char* src,
                                                               std::size_t n, Tally& tally) {
    const std::size_t done = countWith<FlatAvx2>(strategy, src, n, tally);
    // The upper halves of the vector registers are cleared, so that SSE code after this kernel
    // does not pay for keeping them.
    _mm256_zeroupper();
    return done;
}

#endif

}  // namespace rows

const char* strategyName(Strategy strategy) {
    switch (strategy) {
        case Strategy::PAIR_TABLE:
            return "pair table";
        case Strategy::WIDE_PAIR_TABLE:
            return "wide pair table";
        case Strategy::TWO_TABLES:
            return "two tables";
        case Strategy::EIGHT_TABLES:
            break;
    }
    return "eight tables";
}

void countBlock(Path path, Strategy strategy, const unsigned char* src, std::size_t width,
                std::size_t rows, std::size_t stride, std::uint32_t* counts) {
    Tally tally;
    if (width > 0)
        countRange(kernelsOf(path).countBlocks, strategy, Block{src, width, rows, stride}, 0,
                   width * rows, tally);
    tally.drainTo(counts);
}

void countBlock(const unsigned char* src, std::size_t width, std::size_t rows, std::size_t stride,
                std::uint32_t* counts) {
    countChosen(src, width, rows, stride, counts);
}

Strategy calibratedStrategy(const unsigned char* src, std::size_t width, std::size_t rows,
                            std::size_t stride) {
    std::uint32_t counts[LEVELS];
    return countChosen(src, width, rows, stride, counts);
}

void countPixels(const unsigned char* src, std::size_t n, std::uint32_t* counts, int threads) {
    const int team = threads::forWork(threads, n, COUNT_GRAIN);
    if (team == 1) {
        countChosen(src, n, 1, n, counts);
        return;
    }
    // Each thread counts its chunks into tallies of its own, its strategy calibrated on its first
    // chunk, and adds them to the total at the end; sums of counts do not depend on the order they
    // come in.
    std::uint32_t total[LEVELS] = {};
    std::mutex totalLock;
    threads::forChunks(team, n, threads::chunkOf(n, team, COUNT_GRAIN, 64),
                       [&](std::size_t, threads::Chunks& chunks) {
                           ChosenCount chosen(n / static_cast<std::size_t>(team));
                           std::size_t from, to;
                           while (chunks.next(from, to))
                               chosen.add(Block{src + from, to - from, 1, to - from});
                           std::uint32_t part[LEVELS];
                           chosen.drainTo(part);
                           const std::lock_guard<std::mutex> hold(totalLock);
                           for (int v = 0; v < LEVELS; ++v) total[v] += part[v];
                       });
    std::memcpy(counts, total, sizeof total);
}

}  // namespace kernels
}  // namespace dip
