// write_formats.cpp: the writers of write.h against cv::imwrite, on one thread, writing the
// image of a file (its colour, and its gray) to files of a folder.
//
// Usage: histview_write_bench RUNS FILE FOLDER
// Each writer writes once before timing (the code is loaded, the file exists), then RUNS times,
// ours and OpenCV's alternating and taking turns to go first, so that a machine that slows down
// or speeds up shifts both alike. OpenCV writes with its defaults but for the quality, set to
// ours, and for TIFF the compression, set to Deflate as ours. Prints one line per job: its name,
// our median time and OpenCV's in milliseconds, our file's size and OpenCV's in bytes,
// tab-separated. Exits 1 when a write fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "picture.h"
#include "write.h"

namespace {

using Writer = bool (*)(int fd, int width, int height, int channels, const unsigned char* pixels,
                        const Image::WriteOptions& options, std::string& error);

bool tiff(int fd, int width, int height, int channels, const unsigned char* pixels,
          const Image::WriteOptions&, std::string& error) {
    return Image::writeTiff(fd, width, height, channels, pixels, error);
}

struct Job {
    const char* name;
    const char* extension;
    Writer write;
    Image::WriteOptions options;
    std::vector<int> openCv;  // cv::imwrite's parameters
};

// Milliseconds one call of write takes; negative when it fails.
double timed(const std::function<bool()>& write) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = write();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return ok ? took.count() : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long long sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::atoi(argv[1]) <= 0) {
        std::cerr << "usage: histview_write_bench RUNS FILE FOLDER\n";
        return 2;
    }
    cv::setNumThreads(1);
    const int runs = std::atoi(argv[1]);
    const std::string folder = argv[3];
    Image::Picture picture;
    std::string error;
    if (!Image::readPicture(argv[2], picture, true, error) || !picture.rgb) {
        std::cerr << argv[2] << ": " << (error.empty() ? "no colour" : error) << '\n';
        return 1;
    }
    const int w = picture.width;
    const int h = picture.height;
    // OpenCV's own layouts of the same pixels: B G R, and the gray.
    const cv::Mat rgb(h, w, CV_8UC3, picture.rgb.get());
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    const cv::Mat gray(h, w, CV_8UC1, picture.gray.get());

    const Job jobs[] = {
        {"png", ".png", Image::writePng, {}, {}},
        {"jpeg", ".jpg", Image::writeJpeg, {}, {cv::IMWRITE_JPEG_QUALITY, 90}},
        {"webp", ".webp", Image::writeWebp, {}, {cv::IMWRITE_WEBP_QUALITY, 90}},
        {"tiff", ".tif", tiff, {}, {cv::IMWRITE_TIFF_COMPRESSION, 8}},  // Adobe Deflate
    };
    for (const Job& job : jobs) {
        for (const int channels : {3, 1}) {
            const std::string name = std::string(job.name) + (channels == 3 ? "-rgb" : "-gray");
            const std::string ours = folder + "/ours-" + name + job.extension;
            const std::string theirs = folder + "/opencv-" + name + job.extension;
            const unsigned char* pixels = channels == 3 ? picture.rgb.get() : picture.gray.get();
            const auto writeOurs = [&] {
                const int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                std::string e;
                const bool ok = fd >= 0 && job.write(fd, w, h, channels, pixels, job.options, e);
                if (fd >= 0 && ::close(fd) != 0) return false;
                if (!ok) std::cerr << ours << ": " << e << '\n';
                return ok;
            };
            const auto writeTheirs = [&] {
                return cv::imwrite(theirs, channels == 3 ? bgr : gray, job.openCv);
            };
            if (!writeOurs() || !writeTheirs()) return 1;
            std::vector<double> a, b;
            for (int run = 0; run < runs; ++run) {
                const bool oursFirst = run % 2 == 0;
                const double first = oursFirst ? timed(writeOurs) : timed(writeTheirs);
                const double second = oursFirst ? timed(writeTheirs) : timed(writeOurs);
                if (first < 0 || second < 0) return 1;
                a.push_back(oursFirst ? first : second);
                b.push_back(oursFirst ? second : first);
            }
            std::cout << name << '\t' << median(a) << '\t' << median(b) << '\t' << sizeOf(ours)
                      << '\t' << sizeOf(theirs) << '\n';
        }
    }
    return 0;
}
