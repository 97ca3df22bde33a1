// io.cpp: writes that go on until every byte is out, and stand-ins for closed standard
// descriptors.
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace app {

bool writeAll(int fd, const void* bytes, std::size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t put = ::write(fd, next, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        next += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // An O_PATH descriptor opens nothing for reading or writing. The lower standard
        // descriptors are open by now, so it takes fd itself.
        const int standIn = ::open("/", O_PATH);
        if (standIn >= 0 && standIn != fd) {
            ::dup2(standIn, fd);
            ::close(standIn);
        }
    }
}

}  // namespace app
