// largest_new.h: the largest array new request a program made while recording, for tests that
// bound what a function may allocate. Linking largest_new.cpp replaces the program's array new.
#ifndef TESTS_LARGEST_NEW_H
#define TESTS_LARGEST_NEW_H

#include <cstddef>

namespace testalloc {

// Starts recording from zero.
void startRecording();
// Stops recording and returns the largest request in bytes since startRecording().
std::size_t stopRecording();

}  // namespace testalloc

#endif
