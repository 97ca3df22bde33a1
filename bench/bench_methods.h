// bench_methods.h: the benchmarks of dip's methods (methods.h, colour.h) against their peers.
#ifndef BENCH_METHODS_H
#define BENCH_METHODS_H

namespace bench {

// Registers clahe/, match/, exact/ and colour/ benchmarks, ours and OpenCV's, on side x side
// images of uniform noise and of the photo-like kind (both side * side bytes, kept alive by the
// caller), and on their centres cut to 4000 x 3000 (scaled with side: 4000 x 3000 at 8192).
// Writes, when dir is not empty, the 4000 x 3000 photo-like image to dir/photo-4000x3000.pgm for
// the Python peer (the file stays). Returns false, having said why, when a check of our results
// fails: CLAHE against OpenCV's on every image, matching and exact matching against their
// rules.
bool registerMethods(const unsigned char* uniform, const unsigned char* photo, int side,
                     const char* dir);

}  // namespace bench

#endif
