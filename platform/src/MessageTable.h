// The system message table behind FormatMessage (platform-internal).
#pragma once

#include "platform/Types.h"

namespace platform::detail {

// The text of a Win32 error code or HRESULT, ending in "\r\n"; null when the table has none.
const wchar_t* SystemMessageText(DWORD code);

}  // namespace platform::detail
