// Kernel object names and security attributes.
#include "common/JSystem.h"

#include <cstring>

#include "platform/Text.h"

void CJSystem::MakeKernelObjectName(std::wstring& name, bool bGlobal) {
    for (wchar_t& c : name) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (!platform::IsAlnumChar(c))
            c = L'_';
    }
    static constexpr std::size_t kMaxName = 260;
    static constexpr wchar_t kGlobalPrefix[] = L"Global\\";
    std::size_t limit = bGlobal ? kMaxName - (std::size(kGlobalPrefix) - 1) : kMaxName;
    if (name.size() > limit) name.erase(0, name.size() - limit);  // the end, the file name, survives
    if (bGlobal) name.insert(0, kGlobalPrefix);
}

void CJSystem::GetOpenSecurityAttributes(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor) {
    std::memset(&descriptor, 0, sizeof descriptor);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = FALSE;
}

CJKernelObjectName::CJKernelObjectName(const wchar_t* name, bool bGlobal) : m_bNamed(name && *name) {
    if (!m_bNamed) return;
    CJSystem::GetOpenSecurityAttributes(m_attributes, m_descriptor);
    m_strName = name;
    CJSystem::MakeKernelObjectName(m_strName, bGlobal);
}
