// The calling thread's last Win32 error, and the C runtime's mapping between Win32
// errors and errno values in both directions.
#pragma once

#include "platform/Types.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

namespace platform {

// The Win32 error that best describes a POSIX errno (ENOENT -> ERROR_FILE_NOT_FOUND, ...).
DWORD Win32ErrorFromErrno(int err);

// The C runtime's standard mapping of a Win32 error to errno (ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND -> ENOENT, ERROR_ACCESS_DENIED -> EACCES, unknown -> EINVAL).
int ErrnoFromWin32Error(DWORD error);

// Sets the thread's last error from errno and returns it; for the platform's own
// functions that fail through a POSIX call.
DWORD SetLastErrorFromErrno(int err);

}  // namespace platform
