// app: equalizes a BMP file's gray image with an installed histview and checks the result
// against a reference, bmpequalize's output for the same file. The input is read with
// Image::readPicture, the reference with Image::Bmp: both ways in link against the install.
//
// Usage: app IN.bmp REFERENCE.bmp
// Prints "IN: W x H, L gray levels, equalized as REFERENCE" and exits 0 when the two agree pixel
// for pixel; exits 1 with a message when they differ or a file cannot be read.

#include <histview/Bmp.h>
#include <histview/gray.h>
#include <histview/histogram.h>
#include <histview/picture.h>

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The gray image of file, or an empty vector after printing why there is none.
std::vector<unsigned char> grayOf(const char* file, int& width, int& height) {
    Image::Bmp bmp;
    if (!bmp.read(file)) {
        std::cerr << file << ": " << bmp.getError() << '\n';
        return {};
    }
    width = bmp.getWidth();
    height = bmp.getHeight();
    std::vector<unsigned char> gray(static_cast<std::size_t>(width) * height);
    if (!Image::convertToGray(bmp, gray.data())) {
        std::cerr << file << ": no pixels.\n";
        return {};
    }
    return gray;
}

// The same through readPicture.
std::vector<unsigned char> pictureOf(const char* file, int& width, int& height) {
    Image::Picture picture;
    std::string error;
    if (!Image::readPicture(file, picture, false, error)) {
        std::cerr << file << ": " << error << '\n';
        return {};
    }
    width = picture.width;
    height = picture.height;
    const unsigned char* gray = picture.gray.get();
    return std::vector<unsigned char>(gray, gray + static_cast<std::size_t>(width) * height);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: app IN.bmp REFERENCE.bmp\n";
        return 1;
    }
    int w = 0, h = 0, referenceW = 0, referenceH = 0;
    std::vector<unsigned char> image = pictureOf(argv[1], w, h);
    const std::vector<unsigned char> reference = grayOf(argv[2], referenceW, referenceH);
    if (image.empty() || reference.empty()) return 1;

    unsigned int histogram[256];
    dip::getHistogram(image.data(), w, h, histogram, 256);
    int levels = 0;
    for (unsigned int count : histogram) levels += count > 0;
    dip::equalizeHistogram(image.data(), w, h, image.data());

    if (w != referenceW || h != referenceH || image != reference) {
        std::cerr << argv[1] << ": the equalized image differs from " << argv[2] << ".\n";
        return 1;
    }
    std::cout << argv[1] << ": " << w << " x " << h << ", " << levels
              << " gray levels, equalized as " << argv[2] << '\n';
    return 0;
}
