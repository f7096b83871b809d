// The UTF-16 byte helpers in both byte orders, against a plain reference: bytes read as
// text join surrogate pairs, turn a lone surrogate into U+FFFD and drop an odd last
// byte; well-formed UTF-16 written again gives its bytes; any wide text written and
// read again gives itself, with values beyond Unicode as U+FFFD. Input: one byte for
// the byte order, then the bytes (also read as 32-bit wchar_t units for the way back).
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/CodePage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    bool bigEndian = in.Bool();
    std::vector<std::uint8_t> bytes(in.Data(), in.Data() + in.Size());

    std::wstring text = platform::Utf16BytesToWide(bytes.data(), bytes.size(), bigEndian);
    std::wstring expected;
    bool wellFormed = true;
    std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return bigEndian ? (bytes[2 * i] << 8 | bytes[2 * i + 1]) : (bytes[2 * i + 1] << 8 | bytes[2 * i]);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            expected += wchar_t(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            expected += wchar_t(0xFFFD);
            wellFormed = false;
        } else {
            expected += wchar_t(u);
        }
    }
    FUZZ_CHECK(text == expected, "UTF-16 reads otherwise than the reference");
    if (wellFormed) {
        std::string back = platform::WideToUtf16Bytes(text, bigEndian);
        FUZZ_CHECK(back.size() == units * 2 && (back.empty() || std::memcmp(back.data(), bytes.data(), back.size()) == 0),
                   "well-formed UTF-16 does not write back to its bytes");
    }

    std::wstring wide;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        wide += wchar_t(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | (bytes[i + 3] & 0x1F) << 24);
    std::string written = platform::WideToUtf16Bytes(wide, bigEndian);
    std::wstring read = platform::Utf16BytesToWide(written.data(), written.size(), bigEndian);
    // Surrogates held one per wchar_t pass through as units and may pair up on reading.
    bool hasSurrogate = false;
    std::wstring want;
    for (wchar_t c : wide) {
        auto v = static_cast<std::uint32_t>(c);
        hasSurrogate |= v >= 0xD800 && v < 0xE000;
        want += v > 0x10FFFF ? wchar_t(0xFFFD) : c;
    }
    if (!hasSurrogate) FUZZ_CHECK(read == want, "wide text does not survive UTF-16");
    return 0;
}
