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

// The name and attributes a named event or mutex is created with; an empty or null name
// stands for an unnamed object with default security.
struct CJKernelObjectName {
    CJKernelObjectName(const wchar_t* name, bool bGlobal);
    bool IsNamed() const { return m_bNamed; }
    const wchar_t* Name() const { return m_bNamed ? m_strName.c_str() : nullptr; }
    LPSECURITY_ATTRIBUTES Attributes() { return m_bNamed ? &m_attributes : nullptr; }
    const std::wstring& Text() const { return m_strName; }

private:
    bool m_bNamed;
    std::wstring m_strName;
    SECURITY_ATTRIBUTES m_attributes{};
    SECURITY_DESCRIPTOR m_descriptor{};
};
