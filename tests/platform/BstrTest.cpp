/*
 * Checks the memory layout and the allocation rules of BSTR strings: a byte count in front, the
 * characters, and a null character behind. Each test allocates its own strings, reads them through
 * the length functions or directly, and frees them again. The later tests cover reallocation in
 * place of an old string and lengths whose byte count does not fit the 32-bit prefix.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Automation.h"

namespace {

// Reads the DWORD directly before the first character; b must not be null. Copying with memcpy
// avoids any demand on the alignment of that address.
DWORD PrefixOf(BSTR b) {
    DWORD bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(b) - sizeof(DWORD), sizeof bytes);
    return bytes;
}

TEST(Bstr, CarriesItsByteLengthInFrontAndATerminatorBehind) {
    BSTR b = SysAllocString(L"abc");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(PrefixOf(b), 3 * sizeof(OLECHAR));
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 3 * sizeof(OLECHAR));
    EXPECT_EQ(b[3], L'\0');
    EXPECT_STREQ(b, L"abc");
    SysFreeString(b);
}

TEST(Bstr, NullStandsForTheEmptyString) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);  // an empty text is a real, empty BSTR
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');
    SysFreeString(empty);
}

TEST(Bstr, LengthComesFromThePrefixSoEmbeddedNullsSurvive) {
    const OLECHAR text[] = {L'a', L'\0', L'b'};
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(b[1], L'\0');
    EXPECT_EQ(b[2], L'b');
    EXPECT_EQ(b[3], L'\0');
    SysFreeString(b);
}

TEST(Bstr, WithoutTextGivesZeroedCharactersOfTheAskedLength) {
    BSTR b = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 5u);
    // The bound includes index 5, the terminator behind the five characters.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(b[i], L'\0') << i;
    SysFreeString(b);
}

TEST(Bstr, ByteLengthMayBeOddAndStillEndsInANullCharacter) {
    BSTR b = SysAllocStringByteLen("abcde", 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 5u);
    // The division rounds down: with 4-byte characters, 5 bytes count as one whole character.
    EXPECT_EQ(SysStringLen(b), 5 / sizeof(OLECHAR));
    EXPECT_EQ(std::memcmp(b, "abcde", 5), 0);
    // The bytes after the text up to the end of the next whole character are zero.
    const char* bytes = reinterpret_cast<const char*>(b);
    for (std::size_t i = 5; i < 2 * sizeof(OLECHAR); ++i) EXPECT_EQ(bytes[i], 0) << i;
    SysFreeString(b);

    BSTR zeroed = SysAllocStringByteLen(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringByteLen(zeroed), 3u);
    EXPECT_EQ(std::memcmp(zeroed, "\0\0\0", 3), 0);
    SysFreeString(zeroed);
}

TEST(Bstr, ReAllocReplacesTheTextEvenWithAPartOfItself) {
    BSTR b = SysAllocString(L"hello world");
    // The source lies inside the string being replaced, at the 'w' of index 6, so its text must be
    // copied before the old block is released.
    ASSERT_TRUE(SysReAllocString(&b, b + 6));
    EXPECT_STREQ(b, L"world");
    EXPECT_EQ(SysStringLen(b), 5u);

    ASSERT_TRUE(SysReAllocStringLen(&b, L"abcdef", 3));
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_STREQ(b, L"abc");

    // Without a new text, what fits of the old one stays.
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
    EXPECT_EQ(SysStringLen(b), 2u);
    EXPECT_STREQ(b, L"ab");
    // Growing from 2 to 4 keeps "ab"; the two added characters are deliberately not compared,
    // since nothing here fixes their value.
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 4));
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(b[0], L'a');
    EXPECT_EQ(b[1], L'b');

    ASSERT_TRUE(SysReAllocString(&b, nullptr));
    EXPECT_EQ(SysStringLen(b), 0u);
    SysFreeString(b);

    EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
    EXPECT_FALSE(SysReAllocStringLen(nullptr, L"x", 1));
}

TEST(Bstr, ReAllocOfANullBstrAllocates) {
    BSTR b = nullptr;
    ASSERT_TRUE(SysReAllocString(&b, L"new"));
    EXPECT_STREQ(b, L"new");
    SysFreeString(b);
}

TEST(Bstr, LengthsBeyondThePrefixFailWithNull) {
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    // With 4-byte characters this product wraps to 0 in 32 bits, so an unchecked multiplication
    // would ask for a tiny block.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);  // 2^32 bytes
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
    BSTR b = SysAllocString(L"kept");
    EXPECT_FALSE(SysReAllocStringLen(&b, nullptr, 0xFFFFFFFFu));
    EXPECT_STREQ(b, L"kept");  // a failed reallocation leaves the string alone
    SysFreeString(b);
}

}  // namespace
