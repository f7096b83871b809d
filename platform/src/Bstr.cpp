// BSTR allocation. A BSTR is one heap block: a 32-bit byte count, the characters and a
// terminating null character; callers hold the pointer to the characters. The byte count
// lets a BSTR carry embedded nulls and arbitrary bytes (SysAllocStringByteLen), so the
// length always comes from the prefix, never from searching for the terminator.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/Automation.h"

namespace {

constexpr std::size_t kPrefix = sizeof(DWORD);

DWORD* PrefixOf(BSTR bstr) {
    return reinterpret_cast<DWORD*>(bstr) - 1;
}

// The characters follow the prefix directly, so the prefix keeps them aligned.
static_assert(kPrefix % alignof(OLECHAR) == 0);

// A block for `bytes` bytes of text plus a whole terminating character, so that a text
// of an odd byte count still ends in a null OLECHAR.

BSTR AllocateBytes(std::size_t bytes) {
    // The byte count must fit its 32-bit prefix; the characters must stay addressable.
    if (bytes > 0xFFFFFFFFu - kPrefix - 2 * sizeof(OLECHAR)) return nullptr;
    std::size_t padded = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) * sizeof(OLECHAR);
    void* block = std::malloc(kPrefix + padded + sizeof(OLECHAR));
    if (!block) return nullptr;
    *static_cast<DWORD*>(block) = static_cast<DWORD>(bytes);
    BSTR text = reinterpret_cast<BSTR>(static_cast<char*>(block) + kPrefix);
    // Zero the padding and the terminator: an odd byte count leaves a partly written
    // character that must read as null beyond the bytes.
    std::memset(reinterpret_cast<char*>(text) + bytes, 0, padded - bytes + sizeof(OLECHAR));
    return text;
}

BSTR AllocateChars(const OLECHAR* text, std::size_t count) {
    if (count > (0xFFFFFFFFu - kPrefix) / sizeof(OLECHAR)) return nullptr;
    BSTR bstr = AllocateBytes(count * sizeof(OLECHAR));
    if (!bstr) return nullptr;
    if (text)
        std::memcpy(bstr, text, count * sizeof(OLECHAR));
    else
        std::memset(bstr, 0, count * sizeof(OLECHAR));
    return bstr;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    return AllocateChars(psz, std::wcslen(psz));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocateChars(strIn, ui);
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) {
    BSTR bstr = AllocateBytes(len);
    if (!bstr) return nullptr;
    if (psz)
        std::memcpy(bstr, psz, len);
    else
        std::memset(bstr, 0, len);
    return bstr;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    // The new text may be part of the old one, so the old one goes only after the copy.
    BSTR fresh = psz ? SysAllocString(psz) : SysAllocStringLen(nullptr, 0);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    BSTR fresh = SysAllocStringLen(nullptr, len);
    if (!fresh) return FALSE;
    // Without a new text the string keeps what it held, as far as it still reaches.
    const OLECHAR* from = psz ? psz : *pbstr;
    std::size_t count = psz ? len : std::min<std::size_t>(len, SysStringLen(*pbstr));
    if (from) std::memcpy(fresh, from, count * sizeof(OLECHAR));
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(PrefixOf(bstrString));
}

UINT SysStringLen(BSTR pbstr) {
    return pbstr ? *PrefixOf(pbstr) / sizeof(OLECHAR) : 0;
}

UINT SysStringByteLen(BSTR bstr) {
    return bstr ? *PrefixOf(bstr) : 0;
}
