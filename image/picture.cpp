// picture.cpp: readPicture, which finds a file's format from its first bytes and hands it to
// that format's decoder.
#include "picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats.h"

namespace Image {

Format sniffFormat(const unsigned char* head, int size) {
    auto starts = [&](const char* magic, int at = 0) {
        const int n = static_cast<int>(std::strlen(magic));
        return size >= at + n && std::memcmp(head + at, magic, n) == 0;
    };
    if (starts("BM")) return Format::BMP;
    if (starts("\x89PNG\r\n\x1a\n")) return Format::PNG;
    if (starts("\xff\xd8\xff")) return Format::JPEG;
    if (starts("II*") && size >= 4 && head[3] == 0) return Format::TIFF;
    if (starts("MM") && size >= 4 && head[2] == 0 && head[3] == '*') return Format::TIFF;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::WEBP;
    if (starts("GIF87a") || starts("GIF89a")) return Format::GIF;
    if (size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return Format::PNM;
    return Format::UNKNOWN;
}

bool readPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    picture = Picture();
    unsigned char head[12] = {};
    ssize_t got;
    do {
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = std::string("Failed to read the file: ") + std::strerror(errno) + ".";
        return false;
    }
    bool ok = false;
    switch (sniffFormat(head, static_cast<int>(got))) {
        case Format::BMP:
            ok = readBmpPicture(fd, picture, withColour, error);
            break;
        case Format::PNG:
            ok = readPngPicture(fd, picture, withColour, error);
            break;
        case Format::JPEG:
            ok = readJpegPicture(fd, picture, withColour, error);
            break;
        case Format::TIFF:
            ok = readTiffPicture(fd, picture, withColour, error);
            break;
        case Format::WEBP:
            ok = readWebpPicture(fd, picture, withColour, error);
            break;
        case Format::GIF:
            ok = readGifPicture(fd, picture, withColour, error);
            break;
        case Format::PNM:
            ok = readPnmPicture(fd, picture, withColour, error);
            break;
        case Format::UNKNOWN:
            error = "The file is not an image of a supported format.";
            break;
    }
    if (!ok) picture = Picture();
    return ok;
}

bool readPicture(const char* path, Picture& picture, bool withColour, std::string& error) {
    picture = Picture();
    if (!path) {
        error = "No file name was given.";
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("Failed to open the file: ") + std::strerror(errno) + ".";
        return false;
    }
    const bool ok = readPicture(fd, picture, withColour, error);
    ::close(fd);
    return ok;
}

}  // namespace Image
