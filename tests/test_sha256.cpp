// The SHA-256 that the conformance tests compare gray images with, against the published known
// answers: the empty message, one block, a message whose padding needs a second block (56 bytes),
// a whole block of data (64 bytes) and a million bytes.
#include <gtest/gtest.h>

#include <string>

#include "cases.h"
#include "sha256.h"

namespace {

using testcases::operator<<;

struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

class Sha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, GivesTheKnownAnswer) {
    const DigestCase& c = GetParam();
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.message.data());
    EXPECT_EQ(testsha::sha256(bytes, c.message.size()), c.digest);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, Sha256,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks56", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"OneBlockOfData64", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"MillionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    testcases::byName);
// clang-format on

}  // namespace
