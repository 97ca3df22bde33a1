// pnm.cpp: PNM files.
#include "formats.h"

namespace Image {

bool readPnmPicture(int, Picture&, bool, std::string& error) {
    error = "PNM files are not read yet.";
    return false;
}

}  // namespace Image
