// threads.h: how dip's functions share one image's work among threads; internal to dip (the
// setting itself, setThreadCount and threadCount, is public in histogram.h).
//
// A job is `units` units of work (pixels, rows, tiles) cut into chunks, which the threads take
// one at a time as they finish the last: a thread the system delays (another program on its CPU)
// takes fewer chunks, and the others the rest, where equal bands fixed in advance would wait for
// it. The result does not depend on which thread takes which chunk: every job gives each chunk
// work whose outcome does not depend on who does it or when (counts, summed in any order, are the
// same). The threads are oneTBB's, asked for only by a job that gets more than one.
#ifndef DIP_THREADS_H
#define DIP_THREADS_H

#include <atomic>
#include <cstddef>

namespace dip {
namespace threads {

// The number of threads worth giving a job of `units` units when a thread needs at least `grain`
// of them to repay its start: min(most, units / grain), at least 1. A call of dip reads
// threadCount() once, when it starts, and passes it as most to each of its jobs.
int forWork(int most, std::size_t units, std::size_t grain);

// The chunk of a job on `threads` threads: about a quarter of a thread's share, so that a delayed
// thread holds up a quarter of its share at most, but at least grain, rounded up to a multiple of
// align; all of units on one thread.
std::size_t chunkOf(std::size_t units, int threads, std::size_t grain, std::size_t align);

// The chunks of [0, units), `chunk` units each but the last, handed out in order.
class Chunks {
  public:
    Chunks(std::size_t units, std::size_t chunk) : units_(units), chunk_(chunk > 0 ? chunk : 1) {}

    // Sets [from, to) to the next chunk and returns true, or returns false when none is left or
    // a thread has failed.
    bool next(std::size_t& from, std::size_t& to) {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= (units_ + chunk_ - 1) / chunk_) return false;
        from = k * chunk_;
        to = units_ - from < chunk_ ? units_ : from + chunk_;
        return true;
    }

    // No chunk is handed out after this.
    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    std::size_t count() const { return (units_ + chunk_ - 1) / chunk_; }

  private:
    const std::size_t units_;
    const std::size_t chunk_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// Runs body(k, chunks) for k = 0 .. threads - 1, on the calling thread and up to threads - 1
// others at once, k the body's number (so that a body may use the k-th of the caller's buffers);
// each body takes chunks of [0, units) from chunks.next until it returns false, so that the
// bodies that start late find none left. With threads <= 1, or a single chunk, body(0, chunks)
// runs on the calling thread alone. An exception a body throws stops the chunks, and the first one
// is rethrown here once every body has ended.
template <class Body>
void forChunks(int threads, std::size_t units, std::size_t chunk, const Body& body);

// The threads behind forChunks: call(context, k, chunks) for each k.
using BodyCall = void (*)(const void* context, std::size_t k, Chunks& chunks);
void runChunks(int threads, Chunks& chunks, BodyCall call, const void* context);

template <class Body>
void forChunks(int threads, std::size_t units, std::size_t chunk, const Body& body) {
    Chunks chunks(units, chunk);
    runChunks(
        threads, chunks,
        [](const void* context, std::size_t k, Chunks& c) {
            (*static_cast<const Body*>(context))(k, c);
        },
        &body);
}

}  // namespace threads
}  // namespace dip

#endif
