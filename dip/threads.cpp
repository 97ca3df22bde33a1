// threads.cpp: the process-wide thread count, and the threads that take a job's chunks: oneTBB's.
#include "threads.h"

#include <sched.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <atomic>

#include "histogram.h"

namespace {

// 1 until a caller asks for more: a library starts no thread its caller did not ask for.
std::atomic<int> threadSetting{1};

// The CPUs this process may run on (its affinity mask, which taskset and cgroups' cpusets set),
// or those online where the mask cannot be read.
int cpusOfProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

namespace dip {

bool setThreadCount(int n) {
    if (n < 0 || n > MAX_THREADS) return false;
    const int cpus = cpusOfProcess();
    threadSetting.store(n > 0 ? n : cpus < MAX_THREADS ? cpus : MAX_THREADS);
    return true;
}

int threadCount() {
    return threadSetting.load();
}

namespace threads {

int forWork(int most, std::size_t units, std::size_t grain) {
    const std::size_t worth = grain > 0 ? units / grain : units;
    if (most <= 1 || worth <= 1) return 1;
    return worth < static_cast<std::size_t>(most) ? static_cast<int>(worth) : most;
}

std::size_t chunkOf(std::size_t units, int threads, std::size_t grain, std::size_t align) {
    if (align == 0) align = 1;
    std::size_t chunk = threads <= 1 ? units : units / (4 * static_cast<std::size_t>(threads));
    if (chunk < grain) chunk = grain;
    chunk = (chunk + align - 1) / align * align;
    return chunk > 0 ? chunk : 1;
}

void runChunks(int threads, Chunks& chunks, BodyCall call, const void* context) {
    if (threads <= 1 || chunks.count() <= 1) {
        call(context, 0, chunks);
        return;
    }
    // No body without a chunk to take.
    if (static_cast<std::size_t>(threads) > chunks.count())
        threads = static_cast<int>(chunks.count());
    // An arena of the call's own: its concurrency is the call's thread count, whatever other
    // callers (or other users of oneTBB in the process) ask for, and the pool behind it never
    // runs more threads than the process has CPUs. The bodies are tasks; the calling thread runs
    // the first, which takes chunks until none is left, and a worker that comes late finds none
    // and ends at once: no call waits for a thread that the system has not yet run, as an OpenMP
    // team's barrier does (on a host whose CPUs other programs keep busy, that wait is a
    // scheduler slice, 4 to 8 ms, at every call). oneTBB rethrows a body's exception here.
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_for(
            0, threads,
            [&](int k) {
                try {
                    call(context, static_cast<std::size_t>(k), chunks);
                } catch (...) {
                    chunks.stop();
                    throw;
                }
            },
            tbb::simple_partitioner());
    });
}

}  // namespace threads
}  // namespace dip
