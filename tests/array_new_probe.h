// array_new_probe.h: records the array new requests a test program makes, for tests that bound
// what a function may allocate or make one of its allocations fail. Linking array_new_probe.cpp
// replaces the program's array new and delete.
#ifndef TESTS_ARRAY_NEW_PROBE_H
#define TESTS_ARRAY_NEW_PROBE_H

#include <cstddef>
#include <vector>

namespace testalloc {

// Starts recording from nothing. failAt: the request (counted from 1) that throws std::bad_alloc
// instead of allocating; 0 for none.
void startRecording(int failAt = 0);
// Stops recording.
void stopRecording();
// The requests since startRecording(), in bytes and in order (the first 64 of them), their
// number and the largest.
std::vector<std::size_t> requests();
int requestCount();
std::size_t largestRequest();

}  // namespace testalloc

#endif
