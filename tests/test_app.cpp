// The programs' shared layer: writes of every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "io.h"

namespace {

using Bytes = std::vector<unsigned char>;

extern "C" void ignoreAlarm(int) {}

// Into a pipe that a slow reader empties, while a timer's signal, without SA_RESTART, interrupts
// the writes again and again: some return short, some with EINTR, and every byte still arrives
// once, in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
    Bytes bytes(4 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 16));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes received;
    std::thread reader([&] {
        unsigned char chunk[4096];
        for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) != 0;) {
            if (got > 0) received.insert(received.end(), chunk, chunk + got);
            if (received.size() % (64 << 10) < sizeof chunk) usleep(200);
        }
    });
    struct sigaction alarm {};
    struct sigaction saved {};
    alarm.sa_handler = ignoreAlarm;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, &saved);
    const itimerval often{{0, 300}, {0, 300}};
    setitimer(ITIMER_REAL, &often, nullptr);
    const bool written = app::writeAll(fds[1], bytes.data(), bytes.size());
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == bytes) << received.size() << " bytes of " << bytes.size();
}

// A write that fails leaves its errno: a full disk, a descriptor not open.
TEST(WriteAll, FailsWithTheSystemsReason) {
    const unsigned char byte = 7;
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    errno = 0;
    EXPECT_FALSE(app::writeAll(full, &byte, 1));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    EXPECT_FALSE(app::writeAll(-1, &byte, 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(app::writeAll(-1, &byte, 0));
}

}  // namespace
