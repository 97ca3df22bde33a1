// tiff.cpp: TIFF files.
#include "formats.h"

namespace Image {

bool readTiffPicture(int, Picture&, bool, std::string& error) {
    error = "TIFF files are not read yet.";
    return false;
}

}  // namespace Image
