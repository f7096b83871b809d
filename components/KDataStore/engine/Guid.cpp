// Parsing, canonical text and creation of GUIDs. New GUIDs come from one generator per
// process, seeded from the system's entropy, so that making one costs no system call.
#include "engine/Guid.h"

#include <mutex>
#include <random>

namespace kdatastore {
namespace {

// Yields 0 to 15 for a hexadecimal digit of either case and -1 for other characters. CanonicalGuid
// must test for -1 before it uses the result as an index into kDigits.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

constexpr wchar_t kDigits[] = L"0123456789abcdef";

}  // namespace

std::optional<std::wstring> CanonicalGuid(std::wstring_view text) {
    bool opens = !text.empty() && text.front() == L'{';
    bool closes = !text.empty() && text.back() == L'}';
    if (opens != closes) return std::nullopt;
    // A lone brace cannot get here, since one character is not both "{" and "}"; the text has at
    // least two characters and size() - 2 does not wrap.
    if (opens) text = text.substr(1, text.size() - 2);
    if (text.size() != 36) return std::nullopt;
    std::wstring canonical;
    canonical.reserve(38);
    canonical.push_back(L'{');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != L'-') return std::nullopt;
            canonical.push_back(L'-');
            continue;
        }
        int value = HexValue(text[i]);
        if (value < 0) return std::nullopt;
        // Writing the digit back from its value is what folds case: "A" gives 10, which gives "a".
        canonical.push_back(kDigits[value]);
    }
    canonical.push_back(L'}');
    return canonical;
}

std::wstring NewGuid() {
    // Function statics are initialized once even under concurrent first calls, but drawing changes
    // the generator's state, so the two draws need the lock. The formatting works on local bytes
    // and runs outside it.
    static std::mutex lock;
    static std::mt19937_64 generator = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
        return std::mt19937_64(seed);
    }();
    unsigned char bytes[16];
    {
        std::lock_guard<std::mutex> hold(lock);
        std::uint64_t high = generator(), low = generator();
        for (int i = 0; i < 8; ++i) {
            // Takes the highest byte first: i = 0 shifts by 56, i = 7 by 0.
            bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
            bytes[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
        }
    }
    // Keeps the low four random bits, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six random bits, so 0xFF becomes 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::wstring text = L"{";
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at digit positions 8, 13, 18 and 23, where
        // CanonicalGuid demands them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back(L'-');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    text.push_back(L'}');
    return text;
}

}  // namespace kdatastore
