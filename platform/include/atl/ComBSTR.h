// ATL's BSTR wrapper: owns one BSTR (or none, which reads as the empty string). Narrow
// text is taken as the ANSI code page, UTF-8 on this platform. Allocation failures leave
// the string null and make the appending operations return E_OUTOFMEMORY. Not safe to
// change from two threads at once (as any value).
#pragma once

#include <cassert>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "atl/Config.h"
#include "platform/Automation.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Text.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

class CComBSTR {
public:
    BSTR m_str = nullptr;

    CComBSTR() = default;
    // A string of nSize characters, all zero.
    explicit CComBSTR(int nSize) {
        if (nSize >= 0) m_str = ::SysAllocStringLen(nullptr, static_cast<UINT>(nSize));
    }
    CComBSTR(int nSize, LPCOLESTR sz) {
        if (nSize >= 0) m_str = ::SysAllocStringLen(sz, static_cast<UINT>(nSize));
    }
    CComBSTR(LPCOLESTR pSrc) {
        if (pSrc) m_str = ::SysAllocString(pSrc);
    }
    CComBSTR(LPCSTR pSrc) {
        if (pSrc) m_str = FromNarrow(pSrc);
    }
    CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}
    CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
    // The GUID in registry form, with braces.
    explicit CComBSTR(REFGUID guid) {
        OLECHAR text[64];
        if (::StringFromGUID2(guid, text, 64) > 0) m_str = ::SysAllocString(text);
    }
    ~CComBSTR() { ::SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& src) {
        if (m_str != src.m_str) {
            BSTR fresh = src.Copy();
            ::SysFreeString(m_str);
            m_str = fresh;
        }
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& src) noexcept {
        if (this != std::addressof(src)) {
            ::SysFreeString(m_str);
            m_str = src.m_str;
            src.m_str = nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(LPCOLESTR pSrc) {
        if (pSrc != m_str) {
            BSTR fresh = pSrc ? ::SysAllocString(pSrc) : nullptr;
            ::SysFreeString(m_str);
            m_str = fresh;
        }
        return *this;
    }
    CComBSTR& operator=(LPCSTR pSrc) {
        BSTR fresh = pSrc ? FromNarrow(pSrc) : nullptr;
        ::SysFreeString(m_str);
        m_str = fresh;
        return *this;
    }

    operator BSTR() const { return m_str; }
    // The address for an out parameter; the string must be empty (it is not freed).
    BSTR* operator&() {
        assert(m_str == nullptr);
        return &m_str;
    }
    bool operator!() const { return m_str == nullptr; }

    unsigned int Length() const { return ::SysStringLen(m_str); }
    unsigned int ByteLength() const { return ::SysStringByteLen(m_str); }

    // A new BSTR with the same characters (null for a null string).
    BSTR Copy() const {
        if (m_str == nullptr) return nullptr;
        return ::SysAllocStringLen(m_str, ::SysStringLen(m_str));
    }
    HRESULT CopyTo(BSTR* pbstr) const {
        if (pbstr == nullptr) return E_POINTER;
        *pbstr = Copy();
        if (*pbstr == nullptr && m_str != nullptr) return E_OUTOFMEMORY;
        return S_OK;
    }
    // Sets the variant (which must be clear) to a VT_BSTR copy.
    HRESULT CopyTo(VARIANT* pvarDest) const {
        if (pvarDest == nullptr) return E_POINTER;
        pvarDest->vt = VT_BSTR;
        pvarDest->bstrVal = Copy();
        if (pvarDest->bstrVal == nullptr && m_str != nullptr) {
            pvarDest->vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    void Attach(BSTR src) {
        if (m_str != src) {
            ::SysFreeString(m_str);
            m_str = src;
        }
    }
    BSTR Detach() {
        BSTR s = m_str;
        m_str = nullptr;
        return s;
    }
    void Empty() {
        ::SysFreeString(m_str);
        m_str = nullptr;
    }

    HRESULT Append(LPCOLESTR lpsz, int nLen) {
        if (lpsz == nullptr || nLen <= 0) return S_OK;
        UINT n = Length();
        BSTR fresh = ::SysAllocStringLen(nullptr, n + static_cast<UINT>(nLen));
        if (fresh == nullptr) return E_OUTOFMEMORY;
        if (n) std::wmemcpy(fresh, m_str, n);
        std::wmemcpy(fresh + n, lpsz, static_cast<size_t>(nLen));
        ::SysFreeString(m_str);
        m_str = fresh;
        return S_OK;
    }
    HRESULT Append(LPCOLESTR lpsz) {
        return lpsz ? Append(lpsz, static_cast<int>(std::wcslen(lpsz))) : S_OK;
    }
    HRESULT Append(const CComBSTR& bstrSrc) { return AppendBSTR(bstrSrc.m_str); }
    HRESULT Append(LPCSTR lpsz) {
        if (lpsz == nullptr) return S_OK;
        std::wstring wide = platform::FromUtf8(lpsz);
        return Append(wide.data(), static_cast<int>(wide.size()));
    }
    HRESULT Append(wchar_t ch) { return Append(&ch, 1); }
    HRESULT Append(char ch) {
        char text[2] = {ch, 0};
        return Append(text);
    }
    HRESULT AppendBSTR(BSTR p) { return p ? Append(p, static_cast<int>(::SysStringLen(p))) : S_OK; }
    CComBSTR& operator+=(const CComBSTR& bstrSrc) {
        AppendBSTR(bstrSrc.m_str);
        return *this;
    }
    CComBSTR& operator+=(LPCOLESTR pszSrc) {
        Append(pszSrc);
        return *this;
    }

    // Comparisons by characters; a null string equals the empty string.
    bool operator==(const CComBSTR& other) const { return View() == other.View(); }
    bool operator!=(const CComBSTR& other) const { return !(*this == other); }
    bool operator==(LPCOLESTR psz) const { return View() == ViewOf(psz); }
    bool operator!=(LPCOLESTR psz) const { return !(*this == psz); }
    bool operator==(std::nullptr_t) const { return m_str == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_str != nullptr; }
    bool operator<(const CComBSTR& other) const { return View() < other.View(); }

    // Replaces the text with string nID of the module's string table.
    bool LoadString(HINSTANCE hInst, UINT nID) {
        wchar_t buffer[1024];
        int n = ::LoadStringW(hInst, nID, buffer, 1024);
        if (n <= 0) return false;
        Attach(::SysAllocStringLen(buffer, static_cast<UINT>(n)));
        return m_str != nullptr;
    }

    HRESULT ToLower() { return Recase(platform::ToLower(View())); }
    HRESULT ToUpper() { return Recase(platform::ToUpper(View())); }

private:
    HRESULT Recase(const std::wstring& text) {
        if (m_str == nullptr) return S_OK;
        BSTR fresh = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (fresh == nullptr) return E_OUTOFMEMORY;
        Attach(fresh);
        return S_OK;
    }
    std::wstring_view View() const { return {m_str ? m_str : L"", Length()}; }
    static std::wstring_view ViewOf(LPCOLESTR psz) { return psz ? psz : L""; }
    static BSTR FromNarrow(LPCSTR psz) {
        std::wstring wide = platform::FromUtf8(psz);
        return ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
};

CORVANE_ATL_END_MODULE_LOCAL
