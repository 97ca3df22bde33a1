// picture.cpp: readPicture, which finds a file's format from its first bytes and hands it to
// that format's decoder.
#include "picture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats.h"

namespace {

const std::size_t READ_BUFFER_BYTES = 64 * 1024;

// The size check of the readPicture call running on this thread; null outside one, or when the
// call has none. Held here, not passed down, so that the decoders' signatures stay as they are.
thread_local const Image::SizeCheck* activeCheck = nullptr;

// Makes check the active one for its lifetime, then puts back the one before.
class ActiveCheck {
  public:
    explicit ActiveCheck(const Image::SizeCheck* check) : saved(activeCheck) {
        activeCheck = check;
    }
    ~ActiveCheck() { activeCheck = saved; }
    ActiveCheck(const ActiveCheck&) = delete;
    ActiveCheck& operator=(const ActiveCheck&) = delete;

  private:
    const Image::SizeCheck* saved;
};

}  // namespace

namespace Image {

bool sizeAccepted(const Picture& picture, std::string& error) {
    return !activeCheck || !*activeCheck || (*activeCheck)(picture, error);
}

FdReader::FdReader(int descriptor) : fd(descriptor), buffer(new unsigned char[READ_BUFFER_BYTES]) {}

bool FdReader::refill() {
    held = used = 0;
    if (savedErrno != 0) return false;
    ssize_t got;
    do {
        got = ::pread(fd, buffer.get(), READ_BUFFER_BYTES, offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        savedErrno = errno;
        return false;
    }
    held = static_cast<std::size_t>(got);
    offset += got;
    return got > 0;
}

int FdReader::refillAndGet() {
    if (refill()) return buffer[used++];
    shortRead = true;
    return -1;
}

std::size_t FdReader::read(unsigned char* dst, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // A long read with the buffer empty goes straight to dst.
        if (used == held && count - done >= READ_BUFFER_BYTES && savedErrno == 0) {
            const ssize_t got = ::pread(fd, dst + done, count - done, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) savedErrno = errno;
            if (got <= 0) break;
            offset += got;
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (used == held && !refill()) break;
        const std::size_t n = held - used < count - done ? held - used : count - done;
        std::memcpy(dst + done, buffer.get() + used, n);
        used += n;
        done += n;
    }
    if (done < count) shortRead = true;
    return done;
}

Format sniffFormat(const unsigned char* head, int size) {
    auto starts = [&](const char* magic, int at = 0) {
        const int n = static_cast<int>(std::strlen(magic));
        return size >= at + n && std::memcmp(head + at, magic, n) == 0;
    };
    if (starts("BM")) return Format::BMP;
    if (starts("\x89PNG\r\n\x1a\n")) return Format::PNG;
    if (starts("\xff\xd8\xff")) return Format::JPEG;
    // TIFF's 42 or BigTIFF's 43, in the byte order "II" or "MM" names.
    if (starts("II") && size >= 4 && (head[2] == 42 || head[2] == 43) && head[3] == 0)
        return Format::TIFF;
    if (starts("MM") && size >= 4 && head[2] == 0 && (head[3] == 42 || head[3] == 43))
        return Format::TIFF;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::WEBP;
    if (starts("GIF87a") || starts("GIF89a")) return Format::GIF;
    if (size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return Format::PNM;
    return Format::UNKNOWN;
}

bool readPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    return readPicture(fd, picture, withColour, SizeCheck(), error);
}

bool readPicture(int fd, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error) {
    const ActiveCheck active(&check);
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
    return readPicture(path, picture, withColour, SizeCheck(), error);
}

bool readPicture(const char* path, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error) {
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
    const bool ok = readPicture(fd, picture, withColour, check, error);
    ::close(fd);
    return ok;
}

bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 std::string& error) {
    picture = Picture();
    // The decoders read through a descriptor; a memfd gives the bytes one without a file name.
    const int fd = ::memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("Failed to hold the image in memory: ") + std::strerror(errno) + ".";
        return false;
    }
    const auto* data = static_cast<const unsigned char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = std::string("Failed to hold the image in memory: ") +
                    std::strerror(put < 0 ? errno : ENOSPC) + ".";
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    const bool ok = readPicture(fd, picture, withColour, error);
    ::close(fd);
    return ok;
}

}  // namespace Image
