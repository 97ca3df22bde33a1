// bench_dip16.h: the benchmarks of dip's 16-bit methods, full-range equalization and the stretch
// (tables.h, methods16.h) against their OpenCV peers.
#ifndef BENCH_DIP16_H
#define BENCH_DIP16_H

namespace bench {

// Registers hist16/, clahe16/ (each ours and OpenCV's), equalize16/ and stretch16/ benchmarks on
// 16-bit photo-like and uniform-noise images, and stretch8/ and full/ (ours and
// cv::equalizeHist) on the centre of photo, the side x side photo-like 8-bit image (kept alive by
// the caller); the frames are 4000 x 3000 at side 8192, scaled with side. Writes, when dir is not
// empty, the 16-bit photo-like frame to dir/photo16-WxH.pgm for the Python peers (the file stays).
// Returns false, having said why, when our counts, full-range equalization or unclipped CLAHE
// differ from OpenCV's.
bool registerDip16(const unsigned char* photo, int side, const char* dir);

}  // namespace bench

#endif
