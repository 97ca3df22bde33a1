// read_formats.cpp: Image::readPicture (gray only) against cv::imread with IMREAD_GRAYSCALE, on
// one thread, for each file named on the command line.
//
// Usage: histview_read_bench RUNS FILE...
// Each file is read once by both before timing (the page cache is warm and the code is loaded),
// then RUNS times by each, the two alternating and taking turns to go first, so that a machine
// that slows down or speeds up shifts both alike. Prints a first line "#path\tP", P the image
// library's path (its choice, or the one HISTVIEW_DIP_PATH caps it at), then one line per file:
// its name, our median time and OpenCV's in milliseconds, and the image's width and height,
// tab-separated. Exits 1 when either cannot read a file.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "picture.h"
#include "pixel_kernels.h"

namespace {

// The size of the last picture read.
int lastWidth = 0;
int lastHeight = 0;

bool readOurs(const char* path) {
    Image::Picture picture;
    std::string error;
    if (!Image::readPicture(path, picture, false, error)) {
        std::cerr << path << ": " << error << '\n';
        return false;
    }
    lastWidth = picture.width;
    lastHeight = picture.height;
    return true;
}

bool readOpenCv(const char* path) {
    if (!cv::imread(path, cv::IMREAD_GRAYSCALE).empty()) return true;
    std::cerr << path << ": cv::imread cannot read it\n";
    return false;
}

// Milliseconds one call of read takes; negative when it fails.
template <typename Read>
double timed(Read read, const char* path) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = read(path);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::atoi(argv[1]) <= 0) {
        std::cerr << "usage: histview_read_bench RUNS FILE...\n";
        return 2;
    }
    cv::setNumThreads(1);
    const int runs = std::atoi(argv[1]);
    std::cout << "#path\t" << Image::kernels::pathName(Image::kernels::chosenPath()) << '\n';
    for (int f = 2; f < argc; ++f) {
        const char* path = argv[f];
        if (!readOurs(path) || !readOpenCv(path)) return 1;
        std::vector<double> ours, theirs;
        for (int run = 0; run < runs; ++run) {
            const bool oursFirst = run % 2 == 0;
            const double a = oursFirst ? timed(readOurs, path) : timed(readOpenCv, path);
            const double b = oursFirst ? timed(readOpenCv, path) : timed(readOurs, path);
            if (a < 0 || b < 0) return 1;
            ours.push_back(oursFirst ? a : b);
            theirs.push_back(oursFirst ? b : a);
        }
        std::cout << path << '\t' << median(ours) << '\t' << median(theirs) << '\t' << lastWidth
                  << '\t' << lastHeight << '\n';
    }
    return 0;
}
