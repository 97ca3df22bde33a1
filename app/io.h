// io.h: the programs' writes to descriptors, and their standard descriptors kept in place.
#ifndef APP_IO_H
#define APP_IO_H

#include <cstddef>

namespace app {

// Writes the count bytes at bytes to fd, again after a write a signal interrupted (EINTR) and
// on from where a short write stopped. False, with errno set (EIO when a write took nothing),
// unless all of them went out.
bool writeAll(int fd, const void* bytes, std::size_t count);

// Gives each of the standard descriptors 0, 1 and 2 that the program was started without (as
// `<&-` leaves it) a stand-in on which every read and write fails with EBADF, as on the closed
// descriptor: otherwise the first file the program opens takes its number, and standard input
// reads that file, or a message to standard error lands in it. Call first in main, before
// anything opens a descriptor.
void holdStandardDescriptors();

}  // namespace app

#endif
