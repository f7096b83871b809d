// The item library's rules for comparing property values and for spelling GUIDs, shared
// by IKEnum::Find and the enumeration's GUID index so that both agree on what "equal"
// means. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/Automation.h"

namespace kitems {

// True for GUID text: 32 hex digits grouped 8-4-4-4-12, with or without braces.
bool IsGuidText(std::wstring_view text);

// The form GUID text is compared in: lower case in braces. Any other text is returned
// unchanged, so two texts compare equal under ValuesEqual exactly when their canonical
// forms are the same.
std::wstring CanonicalGuidText(std::wstring_view text);

// A new random GUID as lower-case text in braces.
std::wstring NewGuidText();

// Find's equality. Strings match exactly, or as GUIDs when both are GUID text (case and
// braces ignored); integers and floating-point numbers of any width match by value
// (VT_I4 7, VT_INT 7, VT_I8 7 and VT_R8 7.0 are one value); booleans, dates and error
// codes match their own kind; objects match by COM identity; empty matches empty and
// null matches null; one-dimensional arrays match element by element. Values of
// different kinds never match. May call QueryInterface on object values.
bool ValuesEqual(const VARIANT& a, const VARIANT& b);

// The characters of a BSTR (a null BSTR is the empty string).
inline std::wstring_view BstrView(const OLECHAR* bstr) {
    return bstr ? std::wstring_view(bstr, SysStringLen(const_cast<BSTR>(bstr)))
                : std::wstring_view();
}

}  // namespace kitems
