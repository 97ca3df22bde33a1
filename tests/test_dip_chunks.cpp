// How dip shares a job among threads (threads.h): the sizes it picks, every unit handed out once
// whatever the thread count, and an exception on any thread brought back to the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "threads.h"

namespace {

using dip::threads::Chunks;

TEST(Chunks, ThreadsAndChunkSizesFollowTheWorkAndTheGrain) {
    const struct {
        int most;
        std::size_t units, grain;
        int threads;
    } work[] = {
        // clang-format off
        {1, 1000, 1,    1},  // one thread asked for
        {8, 1000, 1,    8},
        {8, 1000, 300,  3},  // fewer grains than threads
        {8, 299,  300,  1},  // less than one grain
        {8, 0,    300,  1},
        {0, 1000, 1,    1},
        {4, 1000, 0,    4},
        // clang-format on
    };
    for (const auto& w : work)
        EXPECT_EQ(dip::threads::forWork(w.most, w.units, w.grain), w.threads)
            << w.most << " at most, " << w.units << " units, grain " << w.grain;
    const struct {
        std::size_t units;
        int threads;
        std::size_t grain, align, chunk;
    } chunks[] = {
        // clang-format off
        {1000,    1, 10, 1,    1000},  // one thread: all of it
        {1000,    2, 10, 1,    125},   // a quarter of each thread's share
        {1000,    2, 200, 1,   200},   // but a grain at least
        {1000,    2, 10, 64,   128},   // rounded up to the alignment
        {1 << 20, 8, 1, 4096,  32768},
        {0,       4, 0, 1,     1},
        // clang-format on
    };
    for (const auto& c : chunks)
        EXPECT_EQ(dip::threads::chunkOf(c.units, c.threads, c.grain, c.align), c.chunk)
            << c.units << " units, " << c.threads << " threads";
}

TEST(Chunks, EveryUnitIsHandedOutOnceAtEveryThreadCount) {
    for (int threads : {1, 2, 3, 8}) {
        for (std::size_t units :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000003}}) {
            for (std::size_t chunk : {std::size_t{1}, std::size_t{64}, std::size_t{100000}}) {
                std::unique_ptr<std::atomic<int>[]> taken(new std::atomic<int>[units + 1]());
                std::atomic<bool> badNumber{false};
                std::atomic<bool> awayFromCaller{false};
                const std::thread::id caller = std::this_thread::get_id();
                dip::threads::forChunks(threads, units, chunk, [&](std::size_t k, Chunks& c) {
                    if (k >= static_cast<std::size_t>(threads)) badNumber = true;
                    if (std::this_thread::get_id() != caller) awayFromCaller = true;
                    std::size_t from, to;
                    while (c.next(from, to))
                        for (std::size_t u = from; u < to; ++u) ++taken[u];
                });
                std::size_t wrong = 0;
                for (std::size_t u = 0; u < units; ++u) wrong += taken[u] != 1;
                EXPECT_EQ(wrong, 0u)
                    << threads << " threads, " << units << " units, chunk " << chunk;
                EXPECT_FALSE(badNumber) << threads << " threads";
                // One thread, or one chunk: the caller alone.
                if (threads == 1 || units <= chunk) {
                    EXPECT_FALSE(awayFromCaller) << units;
                }
            }
        }
    }
}

TEST(Chunks, AnExceptionOnAnyThreadStopsTheChunksAndReachesTheCaller) {
    // The body that takes the first chunk, whichever thread runs it, throws once another body
    // has taken a chunk too (or after 100 ms, alone); the others take a millisecond a chunk. The
    // exception comes back, and the others stop within a chunk or two instead of taking the
    // hundred.
    for (int threads : {1, 3, 8}) {
        std::atomic<int> handedOut{0};
        bool caught = false;
        try {
            dip::threads::forChunks(threads, 100, 1, [&](std::size_t, Chunks& c) {
                std::size_t from, to;
                while (c.next(from, to)) {
                    ++handedOut;
                    if (from == 0) {
                        const auto start = std::chrono::steady_clock::now();
                        while (handedOut < 2 && std::chrono::steady_clock::now() - start <
                                                    std::chrono::milliseconds(100)) {
                        }
                        throw std::bad_alloc();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        EXPECT_TRUE(caught) << threads << " threads";
        EXPECT_LE(handedOut.load(), 3 * threads) << threads << " threads";
    }
}

}  // namespace
