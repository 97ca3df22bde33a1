// array_new_probe.h: records the array new requests a test program makes (and, when asked, its
// scalar new requests too), for tests that bound what a function may allocate or make one of its
// allocations fail. Linking array_new_probe.cpp replaces the program's array and scalar new and
// delete; scalar new is only ever recorded when asked for.
#ifndef TESTS_ARRAY_NEW_PROBE_H
#define TESTS_ARRAY_NEW_PROBE_H

#include <cstddef>
#include <vector>

namespace testalloc {

// Starts recording from nothing. failAt: the request (counted from 1) that throws std::bad_alloc
// instead of allocating; 0 for none. scalarToo: scalar new requests (a container's growth, a
// single object) are recorded, and may fail, in the same sequence as the array ones.
void startRecording(int failAt = 0, bool scalarToo = false);
// Stops recording.
void stopRecording();
// The requests since startRecording(), in bytes and in order (the first 64 of them), their
// number and the largest; read them after stopRecording(), since they allocate.
std::vector<std::size_t> requests();
int requestCount();
std::size_t largestRequest();

}  // namespace testalloc

#endif
