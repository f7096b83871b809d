// What the COM runtime reads from HKEY_CLASSES_ROOT: the module of a class (for
// activation) and ProgIDs, the readable names of classes: HKEY_CLASSES_ROOT\<ProgID>\CLSID
// names the class and HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID names it back.
#include "ComRegistry.h"

#include <cwchar>
#include <string>

#include "platform/Automation.h"
#include "platform/Com.h"
#include "platform/Registry.h"

namespace platform::detail {

// Translates between ProgIDs and class ids through the default values of keys under
// HKEY_CLASSES_ROOT. Both directions build a key name and read it with ClassesRootText, which
// folds a missing key, a value that is not text and a failed read into one empty string. The
// callers turn that empty string into their own error code, and clear their output first so that a
// failure leaves a null result.
std::wstring ClassesRootText(const std::wstring& keyName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::wstring text;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
        // The size is in bytes and the stored text may lack a terminator, so one zeroed element is
        // added: with a 4-byte wchar_t, 16 bytes give 5 elements. If the value grows between the
        // two queries, the second fails and the text stays empty.
        std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = size;
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                             &got) == ERROR_SUCCESS)
            text.assign(buffer.c_str());  // up to the terminator
    }
    RegCloseKey(key);
    return text;
}

}  // namespace platform::detail

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    if (!*lpszProgID) return CO_E_CLASSSTRING;
    std::wstring text = platform::detail::ClassesRootText(std::wstring(lpszProgID) + L"\\CLSID");
    if (text.empty()) return CO_E_CLASSSTRING;
    CLSID clsid{};
    // Parsed into a local, so a malformed registry text leaves the caller with CLSID_NULL.
    if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return CO_E_CLASSSTRING;
    *lpclsid = clsid;
    return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    wchar_t text[40];
    if (StringFromGUID2(clsid, text, 40) == 0) return E_FAIL;
    std::wstring progId =
        platform::detail::ClassesRootText(std::wstring(L"CLSID\\") + text + L"\\ProgID");
    if (progId.empty()) return REGDB_E_CLASSNOTREG;
    // The extra element holds the terminator, which the copy below includes; the caller frees the
    // block with CoTaskMemFree.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((progId.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, progId.c_str(), progId.size() + 1);
    *lplpszProgID = copy;
    return S_OK;
}
