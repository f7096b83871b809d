// Kernel object names and the security attributes of named objects.
#pragma once

#include <string>

#include "platform/Win32.h"

class CJSystem {
public:
    // Letters and digits stay (a to z in capitals), every other character becomes "_";
    // at most 260 characters (253 with the global flag) are kept, from the end; the
    // global flag puts "Global\" in front.
    static void MakeKernelObjectName(std::wstring& name, bool bGlobal);

    // Named objects of this platform are owner-only (their lock files live in the
    // per-user platform folder with mode 0600), so the attributes carry no descriptor
    // and the object gets the creator's default security.
    static void GetOpenSecurityAttributes(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor);
};
