// ATL's VARIANT wrapper: a VARIANT that clears itself. Built from every type the system
// passes: text (as VT_BSTR; narrow text is UTF-8 here), bool (VT_BOOL), 32-bit integers
// (VT_I4 unless told VT_INT or VT_ERROR), 64-bit integers (VT_I8/VT_UI8; on this platform
// `long` is 64 bits, so a `long` literal gives VT_I8), floating point, interfaces (one
// counted reference) and other VARIANTs (deep copies). Not safe to change from two
// threads at once (as any value).
#pragma once

#include "atl/ComBSTR.h"
#include "atl/Config.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

// Maps C++ argument types to VARIANT type tags and keeps one owner for whatever the union points
// at. A converting constructor goes from raw storage through VariantInit to the tag and the
// payload, while assignment builds a fresh temporary first and then moves it in. Moves and the
// hand-over methods copy the bits and then mark the source VT_EMPTY, so that two variants do not
// free the same string, array or reference. Constructors and assignments return no HRESULT, so a
// failed copy or allocation shows up as a VT_ERROR value with the code in scode.
CORVANE_ATL_BEGIN_MODULE_LOCAL

class CComVariant : public VARIANT {
public:
    CComVariant() { ::VariantInit(this); }
    ~CComVariant() { Clear(); }

    // VariantInit has to come before InternalCopy, because VariantCopy clears its destination
    // first and would otherwise try to free whatever the uninitialised bytes seem to hold.
    CComVariant(const VARIANT& varSrc) {
        ::VariantInit(this);
        InternalCopy(&varSrc);
    }
    CComVariant(const CComVariant& varSrc) : VARIANT() {
        ::VariantInit(this);
        InternalCopy(&varSrc);
    }
    // The base is copied bit by bit with no new allocation or AddRef. Marking the source VT_EMPTY
    // makes its destructor free nothing.
    CComVariant(CComVariant&& varSrc) noexcept : VARIANT(varSrc) { varSrc.vt = VT_EMPTY; }
    CComVariant(LPCOLESTR lpszSrc) { SetString(lpszSrc); }
    CComVariant(LPCSTR lpszSrc) { SetNarrow(lpszSrc); }
    CComVariant(const CComBSTR& bstrSrc) { SetBSTRCopy(bstrSrc.m_str); }
    CComVariant(bool bSrc) { SetBool(bSrc); }
    // A 32-bit integer as VT_I4, or as VT_INT or VT_ERROR when told.
    CComVariant(int nSrc, VARTYPE vtSrc = VT_I4) { SetInt(nSrc, vtSrc); }
    CComVariant(unsigned int nSrc, VARTYPE vtSrc = VT_UI4) {
        ::VariantInit(this);
        // Only VT_UINT is honoured as an alternative; any other vtSrc gives VT_UI4. Both tags read
        // the same 32 bits, so one store to ulVal serves both.
        vt = (vtSrc == VT_UINT) ? VT_UINT : VT_UI4;
        ulVal = nSrc;
    }
    CComVariant(BYTE nSrc) {
        ::VariantInit(this);
        vt = VT_UI1;
        bVal = nSrc;
    }
    CComVariant(char cSrc) {
        ::VariantInit(this);
        vt = VT_I1;
        cVal = cSrc;
    }
    CComVariant(SHORT nSrc) {
        ::VariantInit(this);
        vt = VT_I2;
        iVal = nSrc;
    }
    CComVariant(USHORT nSrc) {
        ::VariantInit(this);
        vt = VT_UI2;
        uiVal = nSrc;
    }
    CComVariant(long nSrc) { SetI8(nSrc); }
    CComVariant(long long nSrc) { SetI8(static_cast<LONGLONG>(nSrc)); }
    CComVariant(unsigned long nSrc) { SetUI8(nSrc); }
    CComVariant(unsigned long long nSrc) { SetUI8(static_cast<ULONGLONG>(nSrc)); }
    CComVariant(float fltSrc) {
        ::VariantInit(this);
        vt = VT_R4;
        fltVal = fltSrc;
    }
    // A double as VT_R8, or as VT_DATE when told.
    CComVariant(double dblSrc, VARTYPE vtSrc = VT_R8) {
        ::VariantInit(this);
        vt = (vtSrc == VT_DATE) ? VT_DATE : VT_R8;
        dblVal = dblSrc;
    }
    CComVariant(CY cySrc) {
        ::VariantInit(this);
        vt = VT_CY;
        cyVal = cySrc;
    }
    CComVariant(IDispatch* pSrc) { SetDispatch(pSrc); }
    CComVariant(IUnknown* pSrc) { SetUnknown(pSrc); }
    // A copy of the array, typed by its element type.
    CComVariant(const SAFEARRAY* pSrc) { SetArray(pSrc); }

    CComVariant& operator=(const CComVariant& varSrc) {
        if (this != &varSrc) InternalCopy(&varSrc);
        return *this;
    }
    CComVariant& operator=(CComVariant&& varSrc) noexcept {
        if (this != &varSrc) {
            Clear();
            static_cast<VARIANT&>(*this) = varSrc;
            varSrc.vt = VT_EMPTY;
        }
        return *this;
    }
    CComVariant& operator=(const VARIANT& varSrc) {
        if (static_cast<VARIANT*>(this) != &varSrc) InternalCopy(&varSrc);
        return *this;
    }
    // The text is copied into fresh before the move clears the old value, so text that points into
    // this variant's own string, as in v = v.bstrVal, is still readable when it is copied.
    CComVariant& operator=(LPCOLESTR lpszSrc) {
        CComVariant fresh(lpszSrc);
        return *this = static_cast<CComVariant&&>(fresh);
    }
    CComVariant& operator=(LPCSTR lpszSrc) { return Assign(CComVariant(lpszSrc)); }
    CComVariant& operator=(const CComBSTR& bstrSrc) { return Assign(CComVariant(bstrSrc)); }
    CComVariant& operator=(bool bSrc) { return Assign(CComVariant(bSrc)); }
    // The type comes from the argument, not from the value held before: assigning an int to a
    // variant holding VT_ERROR leaves it VT_I4. To get VT_INT or VT_ERROR, construct with the tag
    // and assign the result.
    CComVariant& operator=(int nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(unsigned int nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(BYTE nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(char cSrc) { return Assign(CComVariant(cSrc)); }
    CComVariant& operator=(SHORT nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(USHORT nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(long nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(long long nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(unsigned long nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(unsigned long long nSrc) { return Assign(CComVariant(nSrc)); }
    CComVariant& operator=(float fltSrc) { return Assign(CComVariant(fltSrc)); }
    CComVariant& operator=(double dblSrc) { return Assign(CComVariant(dblSrc)); }
    CComVariant& operator=(CY cySrc) { return Assign(CComVariant(cySrc)); }
    CComVariant& operator=(IDispatch* pSrc) { return Assign(CComVariant(pSrc)); }
    CComVariant& operator=(IUnknown* pSrc) { return Assign(CComVariant(pSrc)); }
    CComVariant& operator=(const SAFEARRAY* pSrc) { return Assign(CComVariant(pSrc)); }

    // Same type and same value (strings by characters, interfaces by pointer).
    bool operator==(const VARIANT& varSrc) const;
    bool operator!=(const VARIANT& varSrc) const { return !(*this == varSrc); }

    HRESULT Clear() { return ::VariantClear(this); }
    HRESULT Copy(const VARIANT* pSrc) { return ::VariantCopy(this, pSrc); }
    // The value as a new BSTR (converted when it is not one).
    HRESULT CopyTo(BSTR* pstrDest) const {
        if (pstrDest == nullptr) return E_POINTER;
        *pstrDest = nullptr;
        // Copying by SysStringLen rather than up to the first terminator keeps embedded null
        // characters. A null bstrVal counts as length 0 and yields an empty string.
        if (vt == VT_BSTR) {
            *pstrDest = ::SysAllocStringLen(bstrVal, ::SysStringLen(bstrVal));
            return (*pstrDest == nullptr && bstrVal != nullptr) ? E_OUTOFMEMORY : S_OK;
        }
        CComVariant text;
        HRESULT hr = ::VariantChangeType(&text, this, 0, VT_BSTR);
        if (SUCCEEDED(hr)) {
            *pstrDest = text.bstrVal;
            // The caller now owns the string. Without this the destructor of text would free it on
            // return.
            text.vt = VT_EMPTY;
        }
        return hr;
    }
    // Takes over the source's value; the source is left VT_EMPTY.
    HRESULT Attach(VARIANT* pSrc) {
        if (pSrc == nullptr) return E_INVALIDARG;
        // Without this check Clear would destroy the very value that is to be taken over.
        if (pSrc == this) return S_OK;
        // If clearing fails, the source is left as it was and still owns its value.
        HRESULT hr = Clear();
        if (SUCCEEDED(hr)) {
            static_cast<VARIANT&>(*this) = *pSrc;
            pSrc->vt = VT_EMPTY;
        }
        return hr;
    }
    // Hands the value over to the destination (cleared first); this is left VT_EMPTY.
    HRESULT Detach(VARIANT* pDest) {
        if (pDest == nullptr) return E_POINTER;
        if (pDest == this) return S_OK;
        // The destination must already be an initialised VARIANT, since it is cleared by its
        // current tag.
        HRESULT hr = ::VariantClear(pDest);
        if (SUCCEEDED(hr)) {
            *pDest = static_cast<VARIANT&>(*this);
            vt = VT_EMPTY;
        }
        return hr;
    }
    // Converts in place, or from pSrc into this.
    HRESULT ChangeType(VARTYPE vtNew, const VARIANT* pSrc = nullptr) {
        return ::VariantChangeType(this, pSrc ? pSrc : this, 0, vtNew);
    }

private:
    // The argument was fully built before this call, so the old value is cleared only after the
    // new one exists.
    CComVariant& Assign(CComVariant&& fresh) { return *this = static_cast<CComVariant&&>(fresh); }
    void InternalCopy(const VARIANT* pSrc) {
        HRESULT hr = ::VariantCopy(this, pSrc);
        // The error takes the place of the value, so a failed copy looks the same as a successful
        // copy of a VT_ERROR variant with that code.
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
        }
    }
    // Like the other Set helpers, this starts with VariantInit, which overwrites the tag without
    // freeing anything. Call them only from constructors; on a variant that holds a value they
    // would leak it.
    void SetString(LPCOLESTR text) {
        ::VariantInit(this);
        vt = VT_BSTR;
        // A null pointer becomes an empty string, not VT_EMPTY. Copying stops at the first
        // terminator, unlike SetBSTRCopy, which goes by the stored length.
        bstrVal = ::SysAllocString(text ? text : L"");
        if (bstrVal == nullptr) SetOutOfMemory();
    }
    void SetNarrow(LPCSTR text) {
        ::VariantInit(this);
        CComBSTR wide(text ? text : "");
        vt = VT_BSTR;
        // Detach moves ownership out of wide, whose destructor would otherwise free the string
        // stored here.
        bstrVal = wide.Detach();
        if (bstrVal == nullptr) SetOutOfMemory();
    }
    void SetBSTRCopy(BSTR text) {
        ::VariantInit(this);
        vt = VT_BSTR;
        bstrVal = ::SysAllocStringLen(text, ::SysStringLen(text));
        if (bstrVal == nullptr) SetOutOfMemory();
    }
    void SetBool(bool b) {
        ::VariantInit(this);
        vt = VT_BOOL;
        // VARIANT_TRUE is -1, not 1. Since operator== compares boolVal directly, a variant filled
        // elsewhere with 1 does not equal CComVariant(true).
        boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    void SetInt(int n, VARTYPE vtSrc) {
        ::VariantInit(this);
        // Any other requested tag falls back to VT_I4: SetInt(5, VT_I2) stores 5 as VT_I4.
        vt = (vtSrc == VT_INT || vtSrc == VT_ERROR) ? vtSrc : VARTYPE(VT_I4);
        if (vt == VT_INT)
            intVal = n;
        else
            lVal = n;
    }
    void SetI8(LONGLONG n) {
        ::VariantInit(this);
        vt = VT_I8;
        llVal = n;
    }
    void SetUI8(ULONGLONG n) {
        ::VariantInit(this);
        vt = VT_UI8;
        ullVal = n;
    }
    void SetDispatch(IDispatch* p);
    void SetUnknown(IUnknown* p) {
        ::VariantInit(this);
        vt = VT_UNKNOWN;
        punkVal = p;
        // This is the reference that VariantClear later releases. A null pointer is kept as
        // VT_UNKNOWN with nothing to count.
        if (p) p->AddRef();
    }
    void SetArray(const SAFEARRAY* pSrc) {
        ::VariantInit(this);
        // A null array leaves the variant VT_EMPTY rather than an error.
        if (pSrc == nullptr) return;
        SAFEARRAY* copy = nullptr;
        VARTYPE elem = VT_EMPTY;
        // The cast is needed only because the API takes non-const pointers; the source is read and
        // then duplicated.
        SAFEARRAY* src = const_cast<SAFEARRAY*>(pSrc);
        HRESULT hr = ::SafeArrayGetVartype(src, &elem);
        if (SUCCEEDED(hr)) hr = ::SafeArrayCopy(src, &copy);
        if (FAILED(hr)) {
            vt = VT_ERROR;
            scode = hr;
            return;
        }
        // The tag combines the array flag with the element type, so an array of VT_I4 (3) becomes
        // 0x2000 | 3 = 0x2003.
        vt = static_cast<VARTYPE>(VT_ARRAY | elem);
        parray = copy;
    }
    // Called only when bstrVal is null, so overwriting the union with scode loses no string.
    void SetOutOfMemory() {
        vt = VT_ERROR;
        scode = E_OUTOFMEMORY;
    }
};

inline void CComVariant::SetDispatch(IDispatch* p) {
    ::VariantInit(this);
    vt = VT_DISPATCH;
    pdispVal = p;
    if (p) p->AddRef();
}

inline bool CComVariant::operator==(const VARIANT& other) const {
    // No conversion is tried: CComVariant(5) is VT_I4 and CComVariant(5L) is VT_I8, so they are
    // unequal.
    if (vt != other.vt) return false;
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR: {
            UINT n = ::SysStringLen(bstrVal);
            if (n != ::SysStringLen(other.bstrVal)) return false;
            // A null BSTR has length 0 and so equals an empty one. Testing n first also keeps null
            // pointers away from wmemcmp, which compares past embedded nulls.
            return n == 0 || std::wmemcmp(bstrVal, other.bstrVal, n) == 0;
        }
        case VT_BOOL:
            return boolVal == other.boolVal;
        // The tags are already known to match, so comparing the raw bits through one member works
        // for signed and unsigned alike.
        case VT_I1:
        case VT_UI1:
            return bVal == other.bVal;
        case VT_I2:
        case VT_UI2:
            return iVal == other.iVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return lVal == other.lVal;
        case VT_I8:
        case VT_UI8:
        case VT_CY:
            return llVal == other.llVal;
        // Floating-point rules apply here: a NaN is unequal even to itself, and 0.0 equals -0.0.
        case VT_R4:
            return fltVal == other.fltVal;
        case VT_R8:
        case VT_DATE:
            return dblVal == other.dblVal;
        // Both pointers share the same storage in the union. No QueryInterface is made, so two
        // different interface pointers to one object compare unequal.
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return punkVal == other.punkVal;
        // Two variants built from the same SAFEARRAY are therefore unequal, as SetArray gives each
        // its own copy.
        default:
            return byref == other.byref;  // arrays and references: the same storage
    }
}

CORVANE_ATL_END_MODULE_LOCAL
