// GUID text in lower case with or without braces, the GUID of a text, and new GUIDs.
#pragma once

#include <string>
#include <string_view>

#include "platform/Win32.h"

class CJGUID {
public:
    // "{00000000-0000-0000-c000-000000000046}", or the 36 characters within the braces.
    static std::wstring GUIDToString(REFGUID guid, bool bRemoveBraces = false);
    // Braces are optional; an empty text is the null GUID; a text that is no GUID raises
    // the parse failure's HRESULT.
    static GUID StringToGUID(std::wstring_view text);
    static GUID& CreateGUID(GUID& guid);
};
