// jpeg.cpp: JPEG files.
#include "formats.h"

namespace Image {

bool readJpegPicture(int, Picture&, bool, std::string& error) {
    error = "JPEG files are not read yet.";
    return false;
}

}  // namespace Image
