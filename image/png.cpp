// png.cpp: PNG files.
#include "formats.h"

namespace Image {

bool readPngPicture(int, Picture&, bool, std::string& error) {
    error = "PNG files are not read yet.";
    return false;
}

}  // namespace Image
