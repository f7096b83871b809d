// IsTextUnicode: reads only the bytes it is given; the result holds only the tests asked
// for, and TRUE means a UTF-16 test passed and no NOT_UNICODE one did; the tests that
// are facts about the bytes (signature, odd length, zero bytes) are those facts; and the
// same bytes with each pair swapped swap every test with its REVERSE twin. Input: two
// bytes of tests asked for (all when both are 0xFF), then the bytes.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CodePage.h"

namespace {

constexpr int kPairs[][2] = {
    {IS_TEXT_UNICODE_ASCII16, IS_TEXT_UNICODE_REVERSE_ASCII16},
    {IS_TEXT_UNICODE_STATISTICS, IS_TEXT_UNICODE_REVERSE_STATISTICS},
    {IS_TEXT_UNICODE_CONTROLS, IS_TEXT_UNICODE_REVERSE_CONTROLS},
    {IS_TEXT_UNICODE_SIGNATURE, IS_TEXT_UNICODE_REVERSE_SIGNATURE},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    std::uint16_t asked = in.U16();
    bool askAll = asked == 0xFFFF;
    std::vector<std::uint8_t> bytes(in.Data(), in.Data() + in.Size());
    if (bytes.empty()) {
        int result = asked;
        FUZZ_CHECK(!IsTextUnicode(nullptr, 0, &result) && result == 0, "no bytes");
        return 0;
    }
    int result = asked;
    BOOL unicode = IsTextUnicode(bytes.data(), int(bytes.size()), askAll ? nullptr : &result);
    if (askAll) {
        result = 0xFFFF;
        FUZZ_CHECK(IsTextUnicode(bytes.data(), int(bytes.size()), &result) == unicode,
                   "all tests by null and by mask differ");
    }
    FUZZ_CHECK((result & ~int(asked)) == 0, "a test not asked for in the result");
    bool passedUnicode = result & (IS_TEXT_UNICODE_UNICODE_MASK | IS_TEXT_UNICODE_REVERSE_MASK);
    bool vetoed = result & IS_TEXT_UNICODE_NOT_UNICODE_MASK;
    FUZZ_CHECK(bool(unicode) == (passedUnicode && !vetoed), "result 0x%X, returned %d", result, unicode);

    auto fact = [&](int test, bool holds) {
        if (asked & test) FUZZ_CHECK(bool(result & test) == holds, "test 0x%X", test);
    };
    fact(IS_TEXT_UNICODE_SIGNATURE, bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE);
    fact(IS_TEXT_UNICODE_REVERSE_SIGNATURE, bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF);
    fact(IS_TEXT_UNICODE_ODD_LENGTH, bytes.size() % 2 == 1);
    fact(IS_TEXT_UNICODE_NULL_BYTES, std::memchr(bytes.data(), 0, bytes.size()) != nullptr);
    // Narrow text, with no byte below 0x09, never looks like UTF-16 by its statistics.
    bool narrow = true;
    for (std::uint8_t b : bytes) narrow &= b >= 0x09;
    if (narrow) FUZZ_CHECK(!(result & (IS_TEXT_UNICODE_STATISTICS | IS_TEXT_UNICODE_ASCII16 |
                                       IS_TEXT_UNICODE_CONTROLS)),
                           "narrow text passed a UTF-16 test: 0x%X", result);

    std::vector<std::uint8_t> swapped = bytes;
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    int all = 0xFFFF, allSwapped = 0xFFFF;
    IsTextUnicode(bytes.data(), int(bytes.size()), &all);
    IsTextUnicode(swapped.data(), int(swapped.size()), &allSwapped);
    for (const auto& pair : kPairs)
        FUZZ_CHECK(bool(all & pair[0]) == bool(allSwapped & pair[1]) &&
                       bool(all & pair[1]) == bool(allSwapped & pair[0]),
                   "swapping the bytes does not swap test 0x%X with 0x%X", pair[0], pair[1]);
    return 0;
}
