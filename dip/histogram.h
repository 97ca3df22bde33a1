// histogram.h: 256-bin histograms and histogram equalization of 8-bit gray images.
//
// An image is width * height bytes, one gray level per pixel; only the pixel count
// N = width * height matters, so row order is free. A histogram is an array of unsigned 32-bit
// counts, entry v the number of pixels of value v; a cumulative one holds in entry v the number of
// pixels of value at most v. Each function returns false, and writes nothing, when a pointer is
// null; N of 0 or less is an empty image. The caller owns every buffer.
#ifndef DIP_HISTOGRAM_H
#define DIP_HISTOGRAM_H

namespace dip {

// Gray levels of an 8-bit image, and so entries of every histogram table.
constexpr int LEVELS = 256;

// Fills histoSize entries of histo with the counts of the N pixels of src. Entries past 255 are
// 0; a histoSize below 256 keeps only the first histoSize counts (none if it is 0 or less).
bool getHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                  int histoSize);

// Fills histoSize entries of histo with the cumulative counts of src; entries past 255 hold N.
bool getSumHistogram(const unsigned char* src, int width, int height, unsigned int* histo,
                     int histoSize);

// Writes N equalized pixels to dst (which may be src): dst[i] = lut[src[i]] with
// lut[v] = trunc(single(cum(v) * single(255 / N))), cum(v) the count of pixels <= v, each product
// formed exactly and rounded once to single precision. The darkest level is not forced to 0.
bool equalizeHistogram(const unsigned char* src, int width, int height, unsigned char* dst);

// Writes the 256-entry lookup table that equalizeHistogram applies to an image of width * height
// pixels whose counts are the 256 entries of histo (as getHistogram gives them). For an empty
// image every entry is 0.
bool getEqualizationTable(const unsigned int* histo, int width, int height, unsigned char* lut);

// Writes N pixels to dst (which may be src): dst[i] = lut[src[i]], lut 256 entries (a table of
// getEqualizationTable, or of any method that maps each level through one table).
bool applyTable(const unsigned char* src, int width, int height, const unsigned char* lut,
                unsigned char* dst);

// Threads. The 8-bit functions of dip (these, methods.h's and colour.h's) may share one large
// image's work among up to threadCount() threads, the calling one included, with results identical
// to one thread's for every count; an image too small to repay a thread's start stays on the
// calling thread. The count is one setting for the whole process, and 1 until a caller sets it: dip
// starts no thread it was not asked for. The other threads are oneTBB's, one pool for the process,
// never more than its CPUs whatever the number of callers. Both functions may be called from any
// thread at any time; a call of dip reads the count once, when it starts, and keeps it.
constexpr int MAX_THREADS = 1024;

// Sets the count to n, or for n = 0 to the number of CPUs the process may run on (its affinity
// mask: taskset and cpusets narrow it), at most MAX_THREADS. False, the count unchanged, for n
// below 0 or above MAX_THREADS.
bool setThreadCount(int n);

// The count the functions use at most: 1 by default.
int threadCount();

}  // namespace dip

#endif
