// GUID text in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and new random
// GUIDs. Parsing is strict: the braces, the hyphens and the length must all be there and
// nothing may follow; a name that is no GUID (a ProgID) is left to the COM runtime.
// New GUIDs are version 4 (random), drawn from the kernel's generator.
#include <sys/random.h>

#include <cerrno>
#include <cwchar>

#include "platform/Automation.h"
#include "platform/Error.h"

namespace {

constexpr int kGuidChars = 38;  // without the terminator

int HexValue(OLECHAR c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool ReadHex(const OLECHAR* text, int digits, unsigned long long* value) {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = HexValue(text[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
    }
    *value = v;
    return true;
}

// False for anything but the exact braced form.
bool ParseGuid(LPCOLESTR text, GUID* guid) {
    // Every character is checked before the next is read, so a short text stops at its
    // terminator, which matches no expected character.
    static const char kPattern[] = "{........-....-....-....-............}";
    static_assert(sizeof kPattern - 1 == kGuidChars);
    for (int i = 0; i < kGuidChars; ++i) {
        if (kPattern[i] == '.' ? HexValue(text[i]) < 0 : text[i] != OLECHAR(kPattern[i]))
            return false;
    }
    if (text[kGuidChars] != L'\0') return false;
    unsigned long long v = 0;
    GUID g{};
    ReadHex(text + 1, 8, &v);
    g.Data1 = static_cast<DWORD>(v);
    ReadHex(text + 10, 4, &v);
    g.Data2 = static_cast<WORD>(v);
    ReadHex(text + 15, 4, &v);
    g.Data3 = static_cast<WORD>(v);
    for (int i = 0; i < 2; ++i) {
        ReadHex(text + 20 + 2 * i, 2, &v);
        g.Data4[i] = static_cast<BYTE>(v);
    }
    for (int i = 0; i < 6; ++i) {
        ReadHex(text + 25 + 2 * i, 2, &v);
        g.Data4[2 + i] = static_cast<BYTE>(v);
    }
    *guid = g;
    return true;
}

HRESULT ParseOrNull(LPCOLESTR text, GUID* guid, HRESULT malformed) {
    if (!guid) return E_INVALIDARG;
    *guid = GUID_NULL;
    if (!text || text[0] == L'\0') return S_OK;
    return ParseGuid(text, guid) ? S_OK : malformed;
}

}  // namespace

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < kGuidChars + 1) return 0;
    wchar_t buffer[kGuidChars + 1];
    std::swprintf(buffer, kGuidChars + 1, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(rguid.Data1), unsigned(rguid.Data2), unsigned(rguid.Data3),
                  unsigned(rguid.Data4[0]), unsigned(rguid.Data4[1]), unsigned(rguid.Data4[2]),
                  unsigned(rguid.Data4[3]), unsigned(rguid.Data4[4]), unsigned(rguid.Data4[5]),
                  unsigned(rguid.Data4[6]), unsigned(rguid.Data4[7]));
    std::wmemcpy(lpsz, buffer, kGuidChars + 1);
    return kGuidChars + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    return ParseOrNull(lpsz, pclsid, CO_E_CLASSSTRING);
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    return ParseOrNull(lpsz, lpiid, E_INVALIDARG);
}

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    GUID g;
    g.Data1 = DWORD(bytes[0]) << 24 | DWORD(bytes[1]) << 16 | DWORD(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    // Version 4 in the top nibble of Data3, the RFC 4122 variant (10xx) in Data4[0].
    g.Data3 = static_cast<WORD>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
    *pguid = g;
    return S_OK;
}
