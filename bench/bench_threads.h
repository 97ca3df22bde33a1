// bench_threads.h: dip's functions on several threads against OpenCV's on as many.
#ifndef BENCH_THREADS_H
#define BENCH_THREADS_H

#include <string>
#include <utility>
#include <vector>

namespace bench {

// The thread counts the benchmarks run at; scripts/bench.sh runs each count's benchmarks in a
// process pinned to that many CPUs.
inline constexpr int THREAD_COUNTS[] = {1, 4, 8};

// Registers, for every count T of THREAD_COUNTS, threads/T/... benchmarks on side x side images
// (named, side * side bytes each, kept alive by the caller): dip::getHistogram and
// dip::equalizeHistogram with dip::setThreadCount(T) against cv::calcHist and cv::equalizeHist
// with cv::setNumThreads(T) on every image; dip::clahe against cv::CLAHE (8 x 8 tiles, clip 40) on
// those of clahe; and memcpy of side * side bytes on T threads, the memory bound.
void registerThreads(const std::vector<std::pair<std::string, const unsigned char*>>& images,
                     const std::vector<std::string>& clahe, int side);

}  // namespace bench

#endif
