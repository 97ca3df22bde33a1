// bmp_picture.cpp: BMP files as a Picture, through Image::Bmp and Image::convertToGray.
#include "formats.h"

namespace Image {

bool readBmpPicture(int, Picture&, bool, std::string& error) {
    error = "BMP files are not read through readPicture yet.";
    return false;
}

}  // namespace Image
