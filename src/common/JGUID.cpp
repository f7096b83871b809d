// GUID text and new GUIDs.
#include "common/JGUID.h"

#include "common/JException.h"
#include "platform/Text.h"

// Formats through the system, then lowers the case.
std::wstring CJGUID::GUIDToString(REFGUID guid, bool bRemoveBraces) {
    LPOLESTR text = nullptr;
    HRESULT hr = StringFromCLSID(guid, &text);
    if (FAILED(hr) || !text) JTHROW_HR(FAILED(hr) ? hr : E_OUTOFMEMORY, L"CJGUID::GUIDToString");
    std::wstring result(text);
    // The system allocated the text, so it is freed here once copied.
    CoTaskMemFree(text);
    // Takes 36 of the 38 characters.
    if (bRemoveBraces && result.size() >= 2) result = result.substr(1, result.size() - 2);
    return platform::ToLower(result);
}

GUID CJGUID::StringToGUID(std::wstring_view text) {
    if (text.empty()) return GUID_NULL;
    std::wstring braced(text);
    // Braces are added only when both are absent; a text with just one goes on unchanged and fails
    // to parse.
    if (braced.front() != L'{' && braced.back() != L'}') braced = L"{" + braced + L"}";
    GUID guid = GUID_NULL;
    HRESULT hr = CLSIDFromString(braced.c_str(), &guid);
    if (FAILED(hr)) JTHROW_HR(hr, L"CJGUID::StringToGUID");
    return guid;
}

// Fills the caller's variable and returns a reference to it.
GUID& CJGUID::CreateGUID(GUID& guid) {
    JTRY {
        HRESULT hr = CoCreateGuid(&guid);
        if (FAILED(hr)) JTHROW_HR(hr, L"CJGUID::CreateGUID");
        return guid;
    }
    JCATCH(L"CJGUID::CreateGUID")
}
