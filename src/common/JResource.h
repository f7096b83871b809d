// Copies the bytes of a module's resource into a buffer.
#pragma once

#include "common/JBuf.h"

class CJResource {
public:
    // name and type: wide strings or MAKEINTRESOURCEW ids. Raises the Win32 error when
    // the resource cannot be found, loaded or locked; the buffer then stays as it was.
    static void LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CJBuf& buffer);
};
