// Static helpers that read values out of VARIANTs and build array VARIANTs. Only the
// exact types listed count (a by-reference VARIANT matches none). No state.
#pragma once

#include <string>
#include <vector>

#include "atl/Base.h"
#include "platform/Win32.h"

class CJVariant {
public:
    static bool IsInteger(const VARIANT& v);
    static bool IsFloat(const VARIANT& v);
    static bool IsCOMObject(const VARIANT& v);
    // 1010 for a type outside the integer class.
    static LONGLONG ToInt(const VARIANT& v);
    static double ToFloat(const VARIANT& v);
    // VT_UNKNOWN or VT_DISPATCH (queried for IUnknown); 1010 for any other type.
    static CComPtr<IUnknown> ToCOMObject(const VARIANT& v);
    static std::wstring ToString(const VARIANT& v);
    // 1015 when the VARIANT holds no array.
    static LONG GetSafeArraySize(const VARIANT& v);
    static std::vector<LONG> VariantToIntVector(const VARIANT& v);
    static std::vector<std::wstring> VariantToStringVector(const VARIANT& v);
    // The result is cleared first; on failure it holds no array.
    static void IntVectorToVariant(VARIANT& result, const std::vector<LONG>& values);
    static void StringVectorToVariant(VARIANT& result, const std::vector<std::wstring>& values);
};
