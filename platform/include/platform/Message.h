// System message texts (FormatMessage), the local heap that FormatMessage allocates from,
// and the debugger output.
//
// FormatMessageW/A: FORMAT_MESSAGE_FROM_SYSTEM looks the code up in the platform's own
// English message table: Win32 error codes, and HRESULTs (an HRESULT of FACILITY_WIN32
// has the text of its Win32 code). Every text ends in "\r\n". A code without a text gets
// "Unknown error 0x%08X.\r\n" instead of a failure. FORMAT_MESSAGE_FROM_STRING formats
// lpSource. Inserts %1..%99 (with an optional !printf format!, default !s!) take their
// values from a DWORD_PTR array (FORMAT_MESSAGE_ARGUMENT_ARRAY) or from a va_list whose
// arguments are all pointer-sized; %0 %n %r %t %% %. %! and "% " are the usual escapes.
// The language: 0, any neutral language (0x400, 0x800, ...) and English are served; any
// other language fails with ERROR_RESOURCE_LANG_NOT_FOUND. Modules carry no message
// tables here: FORMAT_MESSAGE_FROM_HMODULE falls back to the system table when
// FORMAT_MESSAGE_FROM_SYSTEM is also given, else fails with ERROR_RESOURCE_TYPE_NOT_FOUND.
// A buffer too small: 0 and ERROR_INSUFFICIENT_BUFFER. Safe from any thread.
//
// OutputDebugStringW/A: each text goes to the debug-output hook (tests install one) and,
// when the environment variable CORVANE_DEBUG_OUTPUT is 1, to stderr as UTF-8.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

#include "platform/Types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

// ---- local heap -------------------------------------------------------------------------

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

// Moveable memory is fixed here: the handle is the block's address, so LocalLock only
// hands it back. LocalFree returns NULL on success (also for NULL) and the handle on
// failure. Blocks may be freed from any thread.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);
LPVOID LocalLock(HLOCAL hMem);
BOOL LocalUnlock(HLOCAL hMem);
SIZE_T LocalSize(HLOCAL hMem);

// ---- debugger output --------------------------------------------------------------------

void OutputDebugStringW(LPCWSTR lpOutputString);
void OutputDebugStringA(LPCSTR lpOutputString);

namespace platform {

using DebugOutputHook = std::function<void(std::wstring_view)>;

// Installs the hook that receives every debugger output text (an empty hook: none) and
// returns the one it replaces. The hook is called outside any lock of the platform, from
// the thread that writes, possibly from several threads at once.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

}  // namespace platform
