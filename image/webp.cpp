// webp.cpp: WEBP files.
#include "formats.h"

namespace Image {

bool readWebpPicture(int, Picture&, bool, std::string& error) {
    error = "WEBP files are not read yet.";
    return false;
}

}  // namespace Image
