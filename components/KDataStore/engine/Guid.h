// GUID texts as records carry them: the canonical form is lower case in braces
// ("{6aa2afa5-26cf-4e3d-8d87-6630498107a8}"), as the item library writes it. Two texts
// name the same GUID when their canonical forms are equal: letter case and the braces
// do not matter. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kdatastore {

// The canonical form of a GUID text with or without braces, in either case; nothing when
// the text is no GUID (also for one brace only).
std::optional<std::wstring> CanonicalGuid(std::wstring_view text);

// A new random (version 4) GUID in canonical form.
std::wstring NewGuid();

}  // namespace kdatastore
