// Which VARTYPEs the automation functions know, shared by the VARIANT and SAFEARRAY code
// so that both accept and refuse the same types. Pure functions; any thread.
#pragma once

#include "platform/Automation.h"

namespace platform::automation {

// The size of one element of a SAFEARRAY of `vt`, or 0 when no array of that type can be
// made (VT_EMPTY, VT_NULL, VT_RECORD, flags set, unknown types).
ULONG ElementSize(VARTYPE vt);

// Whether `vt` is a type a VARIANT may hold: a plain value type, VT_BYREF with one, or
// VT_ARRAY with an element type (optionally VT_BYREF too).
bool IsValidVariantType(VARTYPE vt);

}  // namespace platform::automation
