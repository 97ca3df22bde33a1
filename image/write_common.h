// write_common.h: what the writers of write.h share (internal): whole writes to a descriptor,
// the check of the image every writer starts with, and the messages of a failed write.
#ifndef IMAGE_WRITE_COMMON_H
#define IMAGE_WRITE_COMMON_H

#include <cstdint>
#include <string>

namespace Image {

// Writes count bytes to fd, again after EINTR and short writes; false with errno set unless all
// of them went out.
bool writeAll(int fd, const unsigned char* src, std::int64_t count);

// Whether width x height pixels of channels bytes can be written: pixels not null, both sides
// positive, channels 1 or 3; else false with "The image to write is invalid." in error.
bool validImage(int width, int height, int channels, const void* pixels, std::string& error);

// "Failed to write the PNG file: No space left on device.": what of the file, and errno's text.
std::string writeFailure(const char* what, int savedErrno);

// "Failed to encode the PNG file: insufficient memory.": what of the file, and the library's
// reason.
std::string encodeFailure(const char* what, const std::string& reason);

}  // namespace Image

#endif
