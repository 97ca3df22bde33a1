// cases.h: the scaffolding of the table tests. A case is a struct with a member `name` (letters
// and digits, as GoogleTest's test names allow); a table of them instantiates a parameterized
// test, one test per case:
//
//     namespace {
//     using testcases::operator<<;  // in the namespace of the case structs
//     struct FooCase { const char* name; int input; int expected; };
//     const FooCase CASES[] = {
//         // clang-format off
//         {"Zero", 0, 0},
//         // clang-format on
//     };
//     class Foo : public ::testing::TestWithParam<FooCase> {};
//     INSTANTIATE_TEST_SUITE_P(Table, Foo, ::testing::ValuesIn(CASES), testcases::byName);
#ifndef TESTS_CASES_H
#define TESTS_CASES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

namespace testcases {

// Prints a case as its name in test listings and failure messages, instead of a dump of its
// bytes. GoogleTest finds it by argument-dependent lookup, through the using-declaration in the
// namespace of the case struct.
template <class Case, class = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// The name of the test of a case: the case's name.
inline const auto byName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace testcases

#endif
