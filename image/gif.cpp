// gif.cpp: GIF files.
#include "formats.h"

namespace Image {

bool readGifPicture(int, Picture&, bool, std::string& error) {
    error = "GIF files are not read yet.";
    return false;
}

}  // namespace Image
