/*
 * Checks the SHA1 hasher against known digests and by comparing hashers fed in different ways.
 * Integers and Booleans go in as 8 bytes, texts and byte vectors as they are, all joined without
 * separators or lengths. Taking the digest ends the feeding.
 */
#include <gtest/gtest.h>

#include "Utils/SHA1.h"

namespace tessel {
namespace {

// Takes a reference so that it accepts the result of a chain of update() calls. After it the
// hasher can be read again but not fed.
std::string hex(SHA1& sha) {
    return hexString(sha.digest());
}

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> result;
    for (int v : values) result.push_back(static_cast<std::byte>(v));
    return result;
}

TEST(SHA1Test, KnownDigests) {
    SHA1 empty;
    EXPECT_EQ(hex(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    SHA1 abc;
    EXPECT_EQ(hex(abc.update("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    SHA1 fox;
    EXPECT_EQ(hex(fox.update("The quick brown fox jumps over the lazy dog")),
              "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

TEST(SHA1Test, TypedValuesFeedTheirFixedByteForm) {
    // 42 as 8 bytes big-endian, the UTF-8 of "a.txt", true as the integer 1: 21 bytes, nothing between.
    SHA1 typed;
    typed.update(std::int64_t{42}).update(std::string("a.txt")).update(true);
    EXPECT_EQ(hex(typed), "b28cc837b1870e853b275e08fd23b8e6e6c12a97");

    // Negative integers are fed in two's complement.
    SHA1 negative;
    EXPECT_EQ(hex(negative.update(std::optional<std::int64_t>(-2))),
              "42bfba34cac15714c036f489c63f3579043718e5");

    // A plain int is an integer, never a boolean.
    SHA1 fromInt, fromInt64;
    fromInt.update(1);
    fromInt64.update(std::int64_t{1});
    EXPECT_EQ(hex(fromInt), hex(fromInt64));
    SHA1 fromTrue;
    fromTrue.update(true);
    EXPECT_EQ(hex(fromTrue), hex(fromInt64));
    SHA1 fromFalse, zeros;
    fromFalse.update(false);
    // False still feeds eight zero bytes, so it changes the digest, unlike an absent value.
    zeros.update(bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hex(fromFalse), hex(zeros));
}

// Since no boundaries are marked, "ab" then "c" hashes like "a" then "bc". A caller that must tell
// fields apart has to feed a separator itself.
TEST(SHA1Test, OnlyTheConcatenationCounts) {
    SHA1 split, whole, raw;
    split.update("ab").update("c");
    whole.update("abc");
    raw.update(bytes({0x61, 0x62, 0x63}));
    EXPECT_EQ(hex(split), hex(whole));
    EXPECT_EQ(hex(raw), hex(whole));
}

// It follows that an absent optional, an empty text and an empty byte vector cannot be told apart
// in a digest.
TEST(SHA1Test, AbsentAndEmptyValuesFeedNothing) {
    SHA1 plain, withAbsent;
    plain.update("x");
    withAbsent.update(std::optional<std::int64_t>())
        .update("x")
        .update(std::optional<std::string>())
        .update(std::optional<std::vector<std::byte>>())
        .update("")
        .update(std::vector<std::byte>());
    EXPECT_EQ(hex(plain), hex(withAbsent));
}

TEST(SHA1Test, DigestIsKeptAndFeedingAfterItIsRefused) {
    SHA1 sha;
    sha.update("abc");
    auto first = sha.digest();
    EXPECT_EQ(first.size(), SHA1::kDigestLength);
    // The second call returns the same digest instead of hashing anew.
    EXPECT_EQ(sha.digest(), first);
    EXPECT_THROW(sha.update("more"), std::logic_error);
}

}  // namespace
}  // namespace tessel
