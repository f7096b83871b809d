// What the COM runtime reads from HKEY_CLASSES_ROOT.
#pragma once

#include <string>

namespace platform::detail {

// The default value of HKEY_CLASSES_ROOT\<keyName> when it is text (REG_SZ or
// REG_EXPAND_SZ, not expanded); empty when the key or the value is missing.
std::wstring ClassesRootText(const std::wstring& keyName);

}  // namespace platform::detail
