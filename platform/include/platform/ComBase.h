// The standard COM interfaces that every module shares (IUnknown, IClassFactory,
// IDispatch, error information, enumerators and connection points), their interface
// ids, and IidOf<I>(), this platform's way of naming the id of an interface type.
// Interfaces are abstract classes whose virtual functions are in the standard vtable
// order.
#pragma once

#include "platform/Automation.h"
#include "platform/Types.h"

namespace platform {
// Left undefined on purpose: asking for the id of an interface that has no CORVANE_DEFINE_IID
// fails to compile instead of yielding a wrong id at run time.
template <class I>
struct InterfaceId;  // specialised by CORVANE_DEFINE_IID for every interface
}  // namespace platform

// The id of an interface type, as __uuidof gives it elsewhere.
template <class I>
constexpr const IID& IidOf() {
    // A reference to the IID_ constant itself, not to a temporary, so it may be kept or passed on
    // as a REFIID.
    return platform::InterfaceId<I>::value;
}

// Declares IID_<I> and binds it to the interface type I (which must be declared).
#define CORVANE_DEFINE_IID(I, text)                      \
    inline constexpr IID IID_##I = MakeGUID(text);       \
    template <>                                          \
    struct platform::InterfaceId<I> {                    \
        static constexpr const IID& value = IID_##I;     \
    }

// A name is enough here, because IDispatch::GetTypeInfo handles only pointers to it.
struct ITypeInfo;
struct ITypeLib;

// Each interface below derives from this one alone, so these three methods fill vtable slots 0 to
// 2 and its own methods start at slot 3. Separately built modules call by slot: adding, removing
// or reordering a virtual function breaks them.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // Takes the id from the pointer's type, so the two cannot disagree: passing an IDispatch**
    // asks for IID_IDispatch. Being a template it is not virtual and takes no vtable slot. A class
    // that declares its own QueryInterface hides this overload, so call it through an interface
    // pointer.
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }

protected:
    // Not virtual, since a virtual destructor would add vtable entries after Release and shift the
    // methods of every derived interface.
    ~IUnknown() = default;  // objects go away through Release, never through delete
};
typedef IUnknown* LPUNKNOWN;
// The macro specialises a template of namespace platform by its qualified name, so it is used at
// global scope, once per interface.
CORVANE_DEFINE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    // TRUE and FALSE calls must balance; a lock keeps the server loaded while it has no live
    // objects.
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
CORVANE_DEFINE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");

// ---- IDispatch --------------------------------------------------------------------------

struct DISPPARAMS {
    // For f(a, b, c), rgvarg[0] is c and rgvarg[2] is a: argument i, counted from 0, is at cArgs -
    // 1 - i.
    VARIANTARG* rgvarg;  // arguments in reverse order
    // Entry i names rgvarg[i], so named arguments come first in rgvarg. They are included in
    // cArgs.
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Filled by Invoke when it returns DISP_E_EXCEPTION; the caller then frees the three strings with
// SysFreeString.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When not null, the caller runs it before reading the other fields, which may not be filled
    // in until then.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// These are bits and can be combined: a caller that cannot tell a method from a property read
// passes 0x1 | 0x2 = 0x3.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
// Names the new value in a property put, where it is the named argument at rgvarg[0].
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)

struct IDispatch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid,
                                                  ITypeInfo** ppTInfo) = 0;
    // The first name is the member and any further ones are its parameters; the ids found here are
    // what Invoke takes.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames,
                                                    UINT cNames, LCID lcid,
                                                    DISPID* rgDispId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
                                             WORD wFlags, DISPPARAMS* pDispParams,
                                             VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                             UINT* puArgErr) = 0;
};
typedef IDispatch* LPDISPATCH;
CORVANE_DEFINE_IID(IDispatch, "00020400-0000-0000-C000-000000000046");

// ---- Error information ------------------------------------------------------------------

struct IErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;
};
CORVANE_DEFINE_IID(IErrorInfo, "1CF2B120-547D-101B-8E65-08002B2BD119");

// The writing side of an error object: fill it in, query it for IErrorInfo and pass that to
// SetErrorInfo.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;
};
CORVANE_DEFINE_IID(ICreateErrorInfo, "22F03340-547D-101B-8E65-08002B2BD119");

struct ISupportErrorInfo : IUnknown {
    // S_OK means yes and S_FALSE no, so SUCCEEDED cannot tell them apart; compare with S_OK.
    virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
CORVANE_DEFINE_IID(ISupportErrorInfo, "DF0B3D60-548F-101B-8E65-08002B2BD119");

// ---- Enumerators and connection points --------------------------------------------------

struct IEnumVARIANT : IUnknown {
    // S_FALSE means fewer than celt items were delivered, yet those counted in pCeltFetched are
    // valid and the caller must clear them.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) = 0;
};
CORVANE_DEFINE_IID(IEnumVARIANT, "00020404-0000-0000-C000-000000000046");

struct CONNECTDATA {
    // Carries a reference when delivered by IEnumConnections::Next; the receiver releases it.
    IUnknown* pUnk;
    DWORD dwCookie;
};
typedef CONNECTDATA* LPCONNECTDATA;

struct IEnumConnections : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, LPCONNECTDATA rgcd,
                                           ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;
};
CORVANE_DEFINE_IID(IEnumConnections, "B196B287-BAB4-101A-B69C-00AA00341D07");

// Declared ahead because the connection point and its container refer to each other.
struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(
        IConnectionPointContainer** ppCPC) = 0;
    // The connection point holds a reference to the sink until Unadvise is given this cookie, so a
    // sink that also holds the source forms a cycle that only Unadvise breaks.
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;
};
CORVANE_DEFINE_IID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07");

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, IConnectionPoint** ppCP,
                                           ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;
};
CORVANE_DEFINE_IID(IEnumConnectionPoints, "B196B285-BAB4-101A-B69C-00AA00341D07");

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid,
                                                          IConnectionPoint** ppCP) = 0;
};
CORVANE_DEFINE_IID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07");
