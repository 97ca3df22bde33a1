// write.cpp: the PNG, PNM and BMP writers of write.h.
#include "write.h"

namespace Image {

bool writePng(int, int, int, int, const unsigned char*, std::string& error) {
    error = "PNG files are not written yet.";
    return false;
}

bool writePnm(int, int, int, int, const unsigned char*, std::string& error) {
    error = "PNM files are not written yet.";
    return false;
}

bool writeBmp(int, int, int, int, const unsigned char*, std::string& error) {
    error = "BMP files are not written to a descriptor yet.";
    return false;
}

}  // namespace Image
