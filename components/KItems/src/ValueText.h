// The readable text of values and items that Dump gives, for traces only: nobody parses
// it. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "ItemState.h"
#include "platform/Automation.h"

namespace kitems {

// One value: strings quoted, numbers in C form, dates as ISO text, an item of this
// library by its GUID, any other object as "object"; the VARIANT type in front.
// May call QueryInterface on object values.
std::wstring ValueText(const VARIANT& value);

// A header line with the GUID and schema type, then one indented line per property.
std::wstring StateText(const ItemState& state);

// Every line of text indented by `indent` spaces.
std::wstring Indent(const std::wstring& text, size_t indent);

}  // namespace kitems
