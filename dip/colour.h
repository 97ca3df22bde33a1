// colour.h: a gray result applied to a colour image with its chroma kept.
//
// rgb and out are width * height * 3 bytes R G B, gray and result width * height levels, all top
// row first, rows packed. gray is the image's BT.601 luma Y, result the level Y' a method gave
// that pixel; each channel c becomes clamp(c + Y' - Y, 0, 255), the YCbCr recipe with Cb and Cr
// unchanged. out may be rgb. Returns false, writing nothing, when a pointer is null; the caller
// owns every buffer.
#ifndef DIP_COLOUR_H
#define DIP_COLOUR_H

namespace dip {

bool keepChroma(const unsigned char* rgb, const unsigned char* gray, const unsigned char* result,
                int width, int height, unsigned char* out);

}  // namespace dip

#endif
