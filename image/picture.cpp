// picture.cpp: the format table, readPicture, which finds a file's format from its first bytes
// and hands the file to that format's decoder, and the sources and reader the decoders read
// through.
#include "picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "formats.h"

namespace Image {

// Each format's row, defined in the format's own file.
extern const Format BMP_FORMAT, PNG_FORMAT, JPEG_FORMAT, TIFF_FORMAT, WEBP_FORMAT, GIF_FORMAT,
    PNM_FORMAT;

// The order matters to both users of the table: formatOf returns the first row whose sniff accepts
// the bytes, and formatNames and formatList give the names in this order.
const Format* const FORMATS[] = {&BMP_FORMAT,  &PNG_FORMAT, &JPEG_FORMAT, &TIFF_FORMAT,
                                 &WEBP_FORMAT, &GIF_FORMAT, &PNM_FORMAT};
const std::size_t FORMAT_COUNT = sizeof FORMATS / sizeof FORMATS[0];

}  // namespace Image

namespace {

// Serves three ends: the size of a Reader's buffer, the length from which Reader::read bypasses
// that buffer, and the first capacity of readStream.
const std::size_t READ_BUFFER_BYTES = 64 * 1024;

using Image::Format;
using Image::Picture;
using Image::SizeCheck;
using Image::Source;

// The row whose sniff takes head (size bytes), or null.
const Format* formatOf(const unsigned char* head, std::size_t size) {
    for (std::size_t k = 0; k < Image::FORMAT_COUNT; ++k)
        if (Image::FORMATS[k]->sniff(head, size)) return Image::FORMATS[k];
    return nullptr;
}

// Joins what and the system's text with nothing between them, so what must end with its own
// separator, as "Failed to read the file: " does.
std::string systemFailure(const char* what, int failure) {
    return std::string(what) + std::strerror(failure) + ".";
}

// readPicture from a source; its failure to read the first bytes as the system's reason.
bool readSource(const Source& source, Picture& picture, const Image::ReadOptions& options,
                const SizeCheck& check, std::string& error) {
    picture = Picture();
    // Zeroed, so that for a file shorter than SNIFF_BYTES the bytes past got are defined; the
    // sniffs are also told how many were read.
    unsigned char head[Image::SNIFF_BYTES] = {};
    int failure = 0;
    const std::size_t got = source.readAt(0, head, sizeof head, failure);
    // Tested before the format is looked for: got alone cannot tell a failed read from a short
    // file, which would then be reported as an unsupported format.
    if (failure) {
        error = systemFailure("Failed to read the file: ", failure);
        return false;
    }
    const Format* format = formatOf(head, got);
    if (!format) {
        error = "The file is not an image of a supported format.";
        return false;
    }
    const Image::ReadRequest request{source, options.colour, check, options.depth, options.alpha};
    const bool ok = format->read(request, picture, error);
    // Drops whatever the decoder had filled in before it failed, so a failure leaves an empty
    // picture.
    if (!ok) picture = Picture();
    return ok;
}

}  // namespace

namespace Image {

// Repeats pread until count bytes are in, since one call may give fewer. A result below count with
// failure 0 means the end of the file; with failure set, the bytes before the error are still in
// dst and counted. The descriptor's own position is neither used nor moved.
std::size_t preadFully(int fd, std::int64_t offset, void* dst, std::size_t count, int& failure) {
    failure = 0;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, static_cast<unsigned char*>(dst) + done, count - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = errno;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Gives the same contract for memory and for a descriptor: fewer than count bytes with failure 0
// is the end, and failure holds an errno value otherwise.
std::size_t Source::readAt(std::int64_t offset, void* dst, std::size_t count, int& failure) const {
    failure = 0;
    // An offset no file reaches (a damaged file's, past 2^63) holds nothing, as past the end.
    if (offset < 0) return 0;
    if (!bytes) {
        // Nor does one past the largest offset: the system would refuse the read as invalid.
        const auto room = static_cast<std::uint64_t>(INT64_MAX - offset);
        // For an offset 10 below INT64_MAX and a count of 64, room is 10 and 10 bytes are asked
        // for.
        return preadFully(fd, offset, dst, count < room ? count : static_cast<std::size_t>(room),
                          failure);
    }
    const std::size_t at = static_cast<std::size_t>(offset);
    // Compares count with length - at rather than at + count with length, as that sum could wrap.
    // With length 100 and count 64, at 90 gives 10 bytes and at 100 gives 0.
    const std::size_t n = at >= length ? 0 : (length - at < count ? length - at : count);
    if (n > 0) std::memcpy(dst, bytes + at, n);
    return n;
}

std::int64_t Source::size(int& failure) const {
    failure = 0;
    if (bytes) return static_cast<std::int64_t>(length);
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        failure = errno;
        return -1;
    }
    if (S_ISREG(status.st_mode)) return status.st_size;
    // A device's end as seeking there finds it; a pipe's, none.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // For a pipe the seek fails, so the result is -1 with failure set. On success the descriptor's
    // position is left at the end, which does not disturb readAt, since it reads by offset.
    if (end < 0) failure = errno;
    return end;
}

// Memory is read in place, so buffer stays null for it; read relies on that to tell the two kinds
// of source apart.
Reader::Reader(const Source& from) : source(from) {
    if (source.memory()) return;
    buffer.reset(new unsigned char[READ_BUFFER_BYTES]);
    data = buffer.get();
}

// Discards what is left between used and held, so it may be called only once that is consumed.
// After a false return the buffer is empty, with used equal to held.
bool Reader::refill() {
    used = held = 0;
    // A read error is final: another readAt would reset savedErrno to 0 and lose the reason.
    if (savedErrno != 0) return false;
    if (source.memory()) {
        // All of the memory at once, the first time; nothing after.
        const auto size = static_cast<std::int64_t>(source.memorySize());
        if (offset >= size) return false;
        data = source.memory() + offset;
        held = static_cast<std::size_t>(size - offset);
        offset = size;
        return true;
    }
    // If an error strikes after some bytes, held is above 0 and savedErrno is set: those bytes are
    // still handed out, and the next refill returns false.
    held = source.readAt(offset, buffer.get(), READ_BUFFER_BYTES, savedErrno);
    offset += static_cast<std::int64_t>(held);
    return held > 0;
}

// Returns the next byte as 0 to 255, or -1 at the end and on an error alike; savedErrno tells the
// two apart.
int Reader::refillAndGet() {
    if (refill()) return data[used++];
    shortRead = true;
    return -1;
}

// Lends the unread rest of the buffer without copying it and counts it as consumed. For a
// descriptor, the next refill overwrites the bytes at points to. At the end it returns 0 and
// leaves at as it was.
std::size_t Reader::take(const unsigned char*& at) {
    if (used == held && !refill()) {
        shortRead = true;
        return 0;
    }
    at = data + used;
    const std::size_t n = held - used;
    used = held;
    return n;
}

std::size_t Reader::read(unsigned char* dst, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // A long read of a descriptor with the buffer empty goes straight to dst.
        if (used == held && buffer && count - done >= READ_BUFFER_BYTES && savedErrno == 0) {
            const std::size_t got = source.readAt(offset, dst + done, count - done, savedErrno);
            offset += static_cast<std::int64_t>(got);
            done += got;
            // No further pass is needed: readAt stops short only at the end or on an error.
            break;
        }
        if (used == held && !refill()) break;
        const std::size_t n = held - used < count - done ? held - used : count - done;
        std::memcpy(dst + done, data + used, n);
        used += n;
        done += n;
    }
    if (done < count) shortRead = true;
    return done;
}

// Multiplying by 257 maps 0 to 0 and 255 to 65535, the full 16-bit range. With lumaOfColour the
// gray is computed from the widened colours, which keeps steps that the 8-bit gray has rounded
// away. The 8-bit gray and colour are freed in either case; picture.depth is left to the caller.
void widenTo16(Picture& picture, bool lumaOfColour, bool keepColour) {
    const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
    picture.gray16.reset(new std::uint16_t[n]);
    const unsigned char* rgb = picture.rgb.get();
    for (std::size_t i = 0; i < n; ++i)
        picture.gray16[i] = lumaOfColour && rgb ? luma16(rgb[3 * i] * 257u, rgb[3 * i + 1] * 257u,
                                                         rgb[3 * i + 2] * 257u)
                                                : static_cast<std::uint16_t>(picture.gray[i] * 257);
    picture.gray.reset();
    if (rgb && keepColour) {
        picture.rgb16.reset(new std::uint16_t[3 * n]);
        for (std::size_t i = 0; i < 3 * n; ++i)
            picture.rgb16[i] = static_cast<std::uint16_t>(rgb[i] * 257);
    }
    picture.rgb.reset();
}

// picture.depth must be set before the call, as it chooses the sample type. The samples are left
// uninitialised, so the decoder has to write each one. Alpha is one byte per pixel at both depths.
void allocatePicture(Picture& picture, std::size_t pixels, bool colour, bool alpha) {
    if (picture.depth == 16) {
        picture.gray16.reset(new std::uint16_t[pixels]);
        if (colour) picture.rgb16.reset(new std::uint16_t[3 * pixels]);
    } else {
        picture.gray.reset(new unsigned char[pixels]);
        if (colour) picture.rgb.reset(new unsigned char[3 * pixels]);
    }
    if (alpha) picture.alpha.reset(new unsigned char[pixels]);
}

// Reads from the descriptor's current position to its end. With a limit of 100000 the capacity
// goes from 65536 to 100001: a file of 100000 bytes leaves one byte free and the next read finds
// the end, while one byte more fills the buffer and is refused.
bool readStream(int fd, std::int64_t limit, std::unique_ptr<unsigned char[]>& bytes,
                std::size_t& size, std::string& error) {
    // The buffer doubles as it fills, from 64 KiB up to one byte past the limit, which tells a
    // file of limit bytes from a longer one.
    const std::size_t most = static_cast<std::size_t>(limit) + 1;
    std::size_t capacity = 0;
    size = 0;
    for (;;) {
        // Growing before the read also keeps the requested length above 0; a read of 0 bytes
        // returns 0 and would pass for the end.
        if (size == capacity) {
            if (capacity == most) {
                error = "The file is too large to hold in memory: more than " +
                        std::to_string(limit) + " bytes.";
                return false;
            }
            std::size_t grown = capacity == 0 ? READ_BUFFER_BYTES : 2 * capacity;
            if (grown > most) grown = most;
            std::unique_ptr<unsigned char[]> larger(new unsigned char[grown]);
            if (size > 0) std::memcpy(larger.get(), bytes.get(), size);
            bytes = std::move(larger);
            capacity = grown;
        }
        const ssize_t got = ::read(fd, bytes.get() + size, capacity - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = systemFailure("Failed to read the file: ", errno);
            return false;
        }
        if (got == 0) return true;
        size += static_cast<std::size_t>(got);
    }
}

std::vector<std::string> formatNames(bool writtenOnly) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < FORMAT_COUNT; ++k)
        if (!writtenOnly || FORMATS[k]->write) names.emplace_back(FORMATS[k]->name);
    return names;
}

// Two names give "A or B", three "A, B or C"; a single name stands alone because k == 0 is tested
// first.
std::string formatList(bool writtenOnly) {
    const std::vector<std::string> names = formatNames(writtenOnly);
    std::string list;
    for (std::size_t k = 0; k < names.size(); ++k)
        list += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
    return list;
}

// The withColour overloads just supply defaults and pass on to the ReadOptions overload for the
// same kind of input.
bool readPicture(int fd, Picture& picture, bool withColour, std::string& error) {
    return readPicture(fd, picture, withColour, SizeCheck(), error);
}

bool readPicture(int fd, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error) {
    return readPicture(fd, picture, ReadOptions{withColour}, check, error);
}

bool readPicture(int fd, Picture& picture, const ReadOptions& options, const SizeCheck& check,
                 std::string& error) {
    // Done here as well as in readSource, because a failure in readStream returns before that is
    // reached.
    picture = Picture();
    // A descriptor that cannot seek says so on its first pread; its bytes are held in memory.
    unsigned char probe;
    int failure = 0;
    preadFully(fd, 0, &probe, 1, failure);
    // Any other failure of the probe is left to readSource, whose own first read meets and reports
    // it.
    if (failure != ESPIPE) return readSource(Source(fd), picture, options, check, error);
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    if (!readStream(fd, MAX_STREAM_BYTES, bytes, size, error)) return false;
    // The Source is given a bare pointer, so bytes must outlive this call, as it does here.
    return readSource(Source(bytes.get(), size), picture, options, check, error);
}

bool readPicture(const char* path, Picture& picture, bool withColour, std::string& error) {
    return readPicture(path, picture, withColour, SizeCheck(), error);
}

bool readPicture(const char* path, Picture& picture, bool withColour, const SizeCheck& check,
                 std::string& error) {
    return readPicture(path, picture, ReadOptions{withColour}, check, error);
}

bool readPicture(const char* path, Picture& picture, const ReadOptions& options,
                 const SizeCheck& check, std::string& error) {
    picture = Picture();
    if (!path) {
        error = "No file name was given.";
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemFailure("Failed to open the file: ", errno);
        return false;
    }
    // The result is kept rather than returned at once, so the descriptor is closed after a failed
    // decode too.
    const bool ok = readPicture(fd, picture, options, check, error);
    ::close(fd);
    return ok;
}

bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 std::string& error) {
    return readPicture(bytes, size, picture, withColour, SizeCheck(), error);
}

bool readPicture(const void* bytes, std::size_t size, Picture& picture, bool withColour,
                 const SizeCheck& check, std::string& error) {
    return readPicture(bytes, size, picture, ReadOptions{withColour}, check, error);
}

// The bytes are not copied here, so the caller must keep them in place until the call returns.
bool readPicture(const void* bytes, std::size_t size, Picture& picture, const ReadOptions& options,
                 const SizeCheck& check, std::string& error) {
    return readSource(Source(static_cast<const unsigned char*>(bytes), size), picture, options,
                      check, error);
}

}  // namespace Image
