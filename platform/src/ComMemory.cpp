// Task memory, the allocator that COM callers and callees share for memory handed
// across an interface, and the GUID texts allocated from it.
#include <cstdlib>
#include <cwchar>

#include "platform/Automation.h"
#include "platform/Com.h"

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv && cb == 0) {  // frees, as documented, where realloc's answer would vary
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = nullptr;
    constexpr int kLength = 39;  // braces, 32 digits, 4 hyphens and the terminator
    auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc(kLength * sizeof(OLECHAR)));
    if (!text) return E_OUTOFMEMORY;
    if (StringFromGUID2(rclsid, text, kLength) == 0) {
        CoTaskMemFree(text);
        return E_FAIL;
    }
    *lplpsz = text;
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return StringFromCLSID(rclsid, lplpsz);
}
