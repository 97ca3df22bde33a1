// equalize_cv.cpp: the OpenCV peer of bmpequalize as a C++ program, on one thread: read any
// image as gray, equalize it and write an 8-bit BMP file.
//
// Usage: histview_equalize_cv IN OUT.bmp

#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: histview_equalize_cv IN OUT.bmp\n";
        return 2;
    }
    cv::setNumThreads(1);
    const cv::Mat image = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
    cv::Mat equalized;
    if (image.empty()) {
        std::cerr << argv[1] << ": cv::imread cannot read it\n";
        return 1;
    }
    cv::equalizeHist(image, equalized);
    if (!cv::imwrite(argv[2], equalized)) {
        std::cerr << argv[2] << ": cv::imwrite cannot write it\n";
        return 1;
    }
    return 0;
}
