// Type libraries and late binding. A library is described once, as a C++ table
// (platform::typelib::Library: interfaces with dispatch ids and parameters,
// enumerations, coclasses, constant modules); the module's TYPELIB resource is that
// table in a compact binary form generated at build time (cmake: corvane_add_typelib),
// and ITypeLib/ITypeInfo, LoadTypeLib and the registration functions read either form.
//
// IDispatch cannot call through a vtable from data alone, so each method of a table
// that a module implements binds a C++ member function (typelib::Bind<&IFoo::Bar>());
// the binding converts the VARIANT arguments to the C++ parameter types. A module makes
// its table known to the process with a static typelib::LibraryRegistration;
// IDispatchImpl (atl/DispatchImpl.h) and ITypeInfo::Invoke then serve calls from it.
// A library loaded from bytes whose interfaces no module of the process has bound
// describes them fully but answers Invoke with DISP_E_MEMBERNOTFOUND.
//
// Every function and object here is safe to use from several threads at once.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Automation.h"
#include "platform/ComBase.h"
#include "platform/Types.h"

// ---- Type description structures ---------------------------------------------------------

typedef DWORD HREFTYPE;
struct ITypeComp;
struct ARRAYDESC;

enum TYPEKIND : int {
    TKIND_ENUM = 0,
    TKIND_RECORD,
    TKIND_MODULE,
    TKIND_INTERFACE,
    TKIND_DISPATCH,
    TKIND_COCLASS,
    TKIND_ALIAS,
    TKIND_UNION,
    TKIND_MAX
};
enum SYSKIND : int { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };
enum FUNCKIND : int {
    FUNC_VIRTUAL = 0,
    FUNC_PUREVIRTUAL,
    FUNC_NONVIRTUAL,
    FUNC_STATIC,
    FUNC_DISPATCH
};
enum INVOKEKIND : int {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
    INVOKE_PROPERTYPUTREF = 8
};
enum CALLCONV : int { CC_FASTCALL = 0, CC_CDECL = 1, CC_PASCAL = 2, CC_STDCALL = 4 };
enum VARKIND : int { VAR_PERINSTANCE = 0, VAR_STATIC, VAR_CONST, VAR_DISPATCH };
enum REGKIND : int { REGKIND_DEFAULT = 0, REGKIND_REGISTER, REGKIND_NONE };

#define MEMBERID_NIL DISPID_UNKNOWN

#define TYPEFLAG_FAPPOBJECT 0x1
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FLICENSED 0x4
#define TYPEFLAG_FPREDECLID 0x8
#define TYPEFLAG_FHIDDEN 0x10
#define TYPEFLAG_FCONTROL 0x20
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FRESTRICTED 0x200
#define TYPEFLAG_FAGGREGATABLE 0x400
#define TYPEFLAG_FREPLACEABLE 0x800
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

#define PARAMFLAG_NONE 0x0
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FLCID 0x4
#define PARAMFLAG_FRETVAL 0x8
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20

#define LIBFLAG_FRESTRICTED 0x1
#define LIBFLAG_FCONTROL 0x2
#define LIBFLAG_FHIDDEN 0x4
#define LIBFLAG_FHASDISKIMAGE 0x8

struct TYPEDESC {
    union {
        TYPEDESC* lptdesc;  // VT_PTR, VT_SAFEARRAY
        ARRAYDESC* lpadesc;
        HREFTYPE hreftype;  // VT_USERDEFINED
    };
    VARTYPE vt;
};

struct IDLDESC {
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
};

struct PARAMDESCEX {
    ULONG cBytes;
    VARIANTARG varDefaultValue;
};
typedef PARAMDESCEX* LPPARAMDESCEX;

struct PARAMDESC {
    LPPARAMDESCEX pparamdescex;  // set when PARAMFLAG_FHASDEFAULT
    USHORT wParamFlags;
};

struct ELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
};

struct TYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
};

struct FUNCDESC {
    MEMBERID memid;
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    SHORT cParamsOpt;
    SHORT oVft;
    SHORT cScodes;
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
};

struct VARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    union {
        ULONG oInst;
        VARIANT* lpvarValue;  // VAR_CONST
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
};

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

// ---- ITypeInfo and ITypeLib ----------------------------------------------------------------
// Standard vtable order. GetTypeComp, GetDllEntry, AddressOfMember, CreateInstance, GetMops
// and FindName answer E_NOTIMPL. A dual interface reads as TKIND_DISPATCH whose functions
// are its own and its bases' up to IDispatch, as IDispatch sees them.

struct ITypeInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames,
                                               UINT* pcNames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames,
                                                    MEMBERID* pMemId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags,
                                             DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                             EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName,
                                                       BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                                       BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID memid, INVOKEKIND invKind,
                                                  BSTR* pBstrDllName, BSTR* pBstrName,
                                                  WORD* pwOrdinal) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID memid, INVOKEKIND invKind,
                                                      PVOID* ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     PVOID* ppvObj) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
    virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
    virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) = 0;
};
typedef ITypeInfo* LPTYPEINFO;
CORVANE_DEFINE_IID(ITypeInfo, "00020401-0000-0000-C000-000000000046");

struct ITypeLib : IUnknown {
    virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
    // index -1 documents the library itself.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName,
                                                       BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                                       BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG lHashVal,
                                               ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                                               USHORT* pcFound) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;
};
typedef ITypeLib* LPTYPELIB;
CORVANE_DEFINE_IID(ITypeLib, "00020402-0000-0000-C000-000000000046");

// The universal marshaller's class id, the proxy of every registered automation interface.
inline constexpr CLSID CLSID_PSOAInterface = MakeGUID("00020424-0000-0000-C000-000000000046");

// ---- Loading and registration ----------------------------------------------------------
// szFile names a standalone type-library file or a module whose TYPELIB resource 1 holds
// the library; a module path ending in "\N" (or "/N") selects resource N. A file that is
// missing or not a type library gives TYPE_E_CANTLOADLIBRARY. REGKIND_REGISTER also
// registers the library under the path.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// HKEY_CLASSES_ROOT\TypeLib\{LIBID}: the highest registered minor version at or above
// wVerMinor within wVerMajor; TYPE_E_LIBNOTREGISTERED when there is none.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid,
                              BSTR* lpbstrPathName);
// Writes TypeLib\{LIBID}\<major>.<minor> (hexadecimal numbers, as Windows writes them) and
// an Interface\{IID} key for every dual, dispatch or oleautomation interface. A null
// szHelpDir registers the folder of szFullPath.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes the version's keys and the interface keys that name this library; the
// TypeLib\{LIBID} key goes when no version is left. TYPE_E_REGISTRYACCESS when the version
// is not registered.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                          SYSKIND syskind);

namespace platform::atl {

// The ATL module's hooks (declared in atl/Module.h, which holds weak stand-ins): register
// the module's TYPELIB resource 1 under the module's full path with the module's folder
// as help folder, and unregister it again by the LIBID and version it holds.
HRESULT RegisterModuleTypeLib(HMODULE hModule);
HRESULT UnregisterModuleTypeLib(HMODULE hModule);

}  // namespace platform::atl

// ---- The table -------------------------------------------------------------------------

namespace platform::typelib {

// A constant or default value: VT_EMPTY, VT_I4, VT_R8, VT_BOOL or VT_BSTR.
using Value = std::variant<std::monostate, LONG, double, bool, std::wstring>;

// A parameter or result type: a base VARTYPE with levels of VT_PTR around it; a
// user-defined type (an interface or enumeration of this or an imported library) is
// VT_USERDEFINED with its name and, for an interface, its id.
struct Type {
    VARTYPE vt = VT_EMPTY;
    WORD indirection = 0;
    std::wstring refName{};
    GUID refGuid{};

    Type() = default;
    Type(VARTYPE t) : vt(t) {}
    Type(VARTYPE t, WORD levels, std::wstring name = {}, const GUID& guid = GUID_NULL)
        : vt(t), indirection(levels), refName(std::move(name)), refGuid(guid) {}
    bool operator==(const Type&) const = default;
};
// One more level of pointer: the type of an out parameter.
inline Type Ptr(Type t) {
    ++t.indirection;
    return t;
}
// A pointer to an interface of this or an imported library (IFoo*).
inline Type InterfacePtr(std::wstring name, const GUID& iid) {
    return Type(VT_USERDEFINED, 1, std::move(name), iid);
}
inline Type EnumType(std::wstring name) {
    return Type(VT_USERDEFINED, 0, std::move(name));
}

inline constexpr USHORT ParamIn = PARAMFLAG_FIN;
inline constexpr USHORT ParamOptional = PARAMFLAG_FIN | PARAMFLAG_FOPT;
inline constexpr USHORT ParamOut = PARAMFLAG_FOUT;
inline constexpr USHORT ParamInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
inline constexpr USHORT ParamRetVal = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
// An optional parameter that takes defaultValue when left out.
inline constexpr USHORT ParamDefault = PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;

struct Param {
    std::wstring name{};  // empty for the value of a property put
    Type type{};
    USHORT flags = ParamIn;
    Value defaultValue{};
    bool operator==(const Param&) const = default;
};

struct CallFrame;
// A method bound to its C++ member function; made by Bind.
using Invoker = HRESULT (*)(IUnknown* self, CallFrame& frame);

struct Method {
    std::wstring name{};
    DISPID id = DISPID_UNKNOWN;
    INVOKEKIND kind = INVOKE_FUNC;
    std::vector<Param> params{};
    Type result = VT_HRESULT;
    std::wstring help{};
    Invoker invoke = nullptr;  // not part of the binary form

    bool operator==(const Method& o) const {
        return name == o.name && id == o.id && kind == o.kind && params == o.params &&
               result == o.result && help == o.help;
    }
};

// Shorthands for the tables: a method, a property get and a property put.
inline Method Call(std::wstring name, DISPID id, std::vector<Param> params, Invoker invoke) {
    return {.name = std::move(name), .id = id, .kind = INVOKE_FUNC, .params = std::move(params), .invoke = invoke};
}
inline Method PropertyGet(std::wstring name, DISPID id, std::vector<Param> params, Invoker invoke) {
    return {.name = std::move(name), .id = id, .kind = INVOKE_PROPERTYGET, .params = std::move(params), .invoke = invoke};
}
inline Method PropertyPut(std::wstring name, DISPID id, std::vector<Param> params, Invoker invoke) {
    return {.name = std::move(name), .id = id, .kind = INVOKE_PROPERTYPUT, .params = std::move(params), .invoke = invoke};
}

// An enumerator of an enumeration or a constant of a module.
struct Member {
    std::wstring name{};
    Value value{};
    bool operator==(const Member&) const = default;
};

// The base of an interface, or an interface of a coclass with its IMPLTYPEFLAG_ flags.
struct ImplType {
    std::wstring name{};
    GUID iid{};
    INT flags = 0;
    bool operator==(const ImplType&) const = default;
};

inline const ImplType BaseIUnknown{L"IUnknown", IID_IUnknown};
inline const ImplType BaseIDispatch{L"IDispatch", IID_IDispatch};
// The flags of a dual interface.
inline constexpr WORD DualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

// One type of a library. kind: TKIND_INTERFACE (vtable, dual with TYPEFLAG_FDUAL),
// TKIND_DISPATCH (a dispinterface), TKIND_ENUM, TKIND_MODULE (constants), TKIND_COCLASS.
struct TypeDef {
    TYPEKIND kind = TKIND_INTERFACE;
    std::wstring name{};
    GUID guid{};
    std::wstring help{};
    WORD flags = 0;                 // TYPEFLAG_
    std::vector<ImplType> impls{};  // interfaces: the base; coclasses: their interfaces
    std::vector<Method> methods{};  // interfaces, in vtable order
    std::vector<Member> members{};  // enumerators or constants
    bool operator==(const TypeDef&) const = default;
};

struct Import {
    std::wstring file{};
    GUID libid{};
    WORD major = 0;
    WORD minor = 0;
    bool operator==(const Import&) const = default;
};

struct Library {
    GUID libid{};
    std::wstring name{};
    std::wstring help{};
    WORD major = 1;
    WORD minor = 0;
    LCID lcid = 0;
    SYSKIND syskind = SYS_WIN32;
    WORD flags = 0;  // LIBFLAG_
    std::vector<Import> imports{};
    std::vector<TypeDef> types{};  // in the library's order
    bool operator==(const Library&) const = default;
};

// A Value as a VARIANT (VT_BSTR allocated with SysAllocString).
HRESULT ValueToVariant(const Value& value, VARIANT* pvar);

// The binary form (the TYPELIB resource): a magic, a format version and the table.
std::vector<BYTE> Serialize(const Library& library);
// TYPE_E_CANTLOADLIBRARY for anything that is not a complete library of this format.
HRESULT Deserialize(const BYTE* data, size_t size, Library& library);
bool WriteLibraryFile(const Library& library, const std::string& hostPath);

// An ITypeLib over a table.
HRESULT CreateTypeLib(std::shared_ptr<const Library> library, ITypeLib** pptlib);

// Makes a module's table known to the process for the lifetime of the object (a static of
// the module that defines the table): IDispatchImpl finds it by LIBID and version, and
// ITypeInfo::Invoke of a library loaded from bytes finds the bindings by interface id.
class LibraryRegistration {
public:
    explicit LibraryRegistration(const Library& library);
    ~LibraryRegistration();
    LibraryRegistration(const LibraryRegistration&) = delete;
    LibraryRegistration& operator=(const LibraryRegistration&) = delete;

private:
    std::shared_ptr<const Library> m_library;
};

// The registered table of that LIBID with the given major version and the highest minor
// version at or above the given one; null when there is none.
std::shared_ptr<const Library> FindRegisteredLibrary(const GUID& libid, WORD major, WORD minor);

// The registered table that binds the interface iid (one of its methods has a binding),
// with that interface in *iface; null when no module of the process binds it.
std::shared_ptr<const Library> FindBindingLibrary(const IID& iid, const TypeDef** iface);
// The registered table that defines a type with that GUID, with its index; null when none.
std::shared_ptr<const Library> FindLibraryOfType(const GUID& guid, UINT* index);

// The type info of an interface for IDispatch: from the registered table of the library,
// else from the library registered in the registry (LoadRegTypeLib).
HRESULT GetInterfaceTypeInfo(const GUID& libid, WORD major, WORD minor, const IID& iid,
                             ITypeInfo** ppTInfo);

// The body of a type-library generator program (see cmake/typelib.cmake): writes the one
// table registered in the program to argv[1]. Returns the process exit code.
int GeneratorMain(int argc, char** argv);

// ---- Binding methods to C++ ----------------------------------------------------------------

// What a bound method sees of one call: the arguments in parameter order (a left-out one
// is the missing VARIANT or the parameter's default), their declarations, and where the
// [out, retval] value goes.
struct CallFrame {
    VARIANT* const* args;
    const Param* params;
    UINT count;         // arguments, without the [out, retval] parameter
    bool retval;        // the method has an [out, retval] parameter after them
    VARIANT* result;    // null when the caller wants no result
    UINT failed = ~0u;  // the argument that could not be converted
};

namespace detail {

// The conversion steps behind the bindings (Dispatch.cpp).
// The VARTYPE a C++ scalar is converted to: its natural one, or the declared one when that
// shares its representation (VARIANT_BOOL is a SHORT, DATE a double, an enumeration a LONG).
VARTYPE ScalarVt(const Type& declared, WORD indirection, VARTYPE natural);
// src (dereferenced when by reference) converted to vt in dst, through VariantChangeType.
HRESULT CoerceArgument(VARIANT* src, VARTYPE vt, VARIANT* dst);
// The interface iid of the object in src; null for an empty, null or null-object argument.
HRESULT ArgumentInterface(VARIANT* src, REFIID iid, void** ppv);
// A dereferenced copy of src.
HRESULT CopyArgument(VARIANT* src, VARIANT* dst);
// src as a VARIANT*: the referenced VARIANT of VT_BYREF|VT_VARIANT, else src itself.
VARIANT* ArgumentVariant(VARIANT* src);
// The reference of a VT_BYREF|vt argument, null for any other.
void* ArgumentReference(VARIANT* src, VARTYPE vt);

template <class T>
constexpr VARTYPE NaturalVt() {
    if constexpr (std::is_enum_v<T>)
        return VT_I4;
    else if constexpr (std::is_floating_point_v<T>)
        return sizeof(T) == 4 ? VT_R4 : VT_R8;
    else if constexpr (std::is_signed_v<T>)
        return sizeof(T) == 1 ? VT_I1 : sizeof(T) == 2 ? VT_I2 : sizeof(T) == 4 ? VT_I4 : VT_I8;
    else
        return sizeof(T) == 1 ? VT_UI1 : sizeof(T) == 2 ? VT_UI2 : sizeof(T) == 4 ? VT_UI4 : VT_UI8;
}

template <class T>
constexpr bool IsScalar =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;
template <class T>
constexpr bool IsInterface = std::is_class_v<T>&& std::is_base_of_v<IUnknown, T>;

// Copies the value part of a VARIANT of the scalar's own size (every member of the union
// starts at the same address).
template <class T>
T ReadScalar(const VARIANT& v) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(v.lVal);
    } else {
        T t;
        std::memcpy(&t, &v.llVal, sizeof(T));
        return t;
    }
}
template <class T>
void WriteScalar(VARIANT& v, VARTYPE vt, T t) {
    v.vt = vt;
    v.llVal = 0;
    if constexpr (std::is_enum_v<T>)
        v.lVal = static_cast<LONG>(t);
    else
        std::memcpy(&v.llVal, &t, sizeof(T));
}

#pragma GCC visibility push(hidden)

// How an [in] argument becomes a C++ parameter of type T.
template <class T, class = void>
struct Arg {
    static_assert(sizeof(T) == 0, "parameter type not supported by IDispatch bindings");
};

template <class T>
struct Arg<T, std::enable_if_t<IsScalar<T>>> {
    VARIANT v;
    Arg() { VariantInit(&v); }
    ~Arg() { VariantClear(&v); }
    HRESULT Load(VARIANT* src, const Param& p) {
        return CoerceArgument(src, ScalarVt(p.type, 0, NaturalVt<T>()), &v);
    }
    T Get() { return ReadScalar<T>(v); }
};

template <class C>
struct BstrArg {
    VARIANT v;
    BstrArg() { VariantInit(&v); }
    ~BstrArg() { VariantClear(&v); }
    HRESULT Load(VARIANT* src, const Param&) { return CoerceArgument(src, VT_BSTR, &v); }
    C Get() { return v.bstrVal; }
};
template <>
struct Arg<BSTR> : BstrArg<BSTR> {};
template <>
struct Arg<const OLECHAR*> : BstrArg<const OLECHAR*> {};

template <class I>
struct Arg<I*, std::enable_if_t<IsInterface<I>>> {
    I* p = nullptr;
    ~Arg() {
        if (p) p->Release();
    }
    HRESULT Load(VARIANT* src, const Param&) {
        return ArgumentInterface(src, IidOf<I>(), reinterpret_cast<void**>(&p));
    }
    I* Get() { return p; }
};

template <>
struct Arg<VARIANT> {
    VARIANT v;
    Arg() { VariantInit(&v); }
    ~Arg() { VariantClear(&v); }
    HRESULT Load(VARIANT* src, const Param&) { return CopyArgument(src, &v); }
    VARIANT Get() { return v; }  // the callee borrows it, as from a caller's stack
};

template <>
struct Arg<VARIANT*> {
    VARIANT* p = nullptr;
    HRESULT Load(VARIANT* src, const Param&) {
        p = ArgumentVariant(src);
        return S_OK;
    }
    VARIANT* Get() { return p; }
};

template <class T>
VARTYPE ReferenceVt(const Type& declared) {
    if constexpr (IsScalar<T>)
        return ScalarVt(declared, 1, NaturalVt<T>());
    else if constexpr (std::is_same_v<T, BSTR>)
        return VT_BSTR;
    else if constexpr (std::is_same_v<T, VARIANT>)
        return VT_VARIANT;
    else
        return VT_UNKNOWN;
}

// An [out] or [in, out] parameter that is not the result: the caller's VT_BYREF variable.
template <class T>
struct Arg<T*, std::enable_if_t<IsScalar<T> || std::is_same_v<T, BSTR> ||
                                (std::is_pointer_v<T> && IsInterface<std::remove_pointer_t<T>>)>> {
    T* p = nullptr;
    HRESULT Load(VARIANT* src, const Param& param) {
        if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, BSTR>) {
            void* r = ArgumentReference(src, VT_UNKNOWN);
            if (!r && std::is_base_of_v<IDispatch, std::remove_pointer_t<T>>)
                r = ArgumentReference(src, VT_DISPATCH);
            p = static_cast<T*>(r);
        } else {
            p = static_cast<T*>(ArgumentReference(src, ReferenceVt<T>(param.type)));
        }
        return p ? S_OK : DISP_E_TYPEMISMATCH;
    }
    T* Get() { return p; }
};

// Whether a last parameter of this type can carry an [out, retval] result: a pointer to
// a scalar, BSTR, VARIANT or interface pointer (an interface pointer itself is an [in]).
template <class P>
inline constexpr bool CanBeResult = false;
template <class T>
inline constexpr bool CanBeResult<T*> = IsScalar<T> || std::is_same_v<T, BSTR> || std::is_same_v<T, VARIANT> ||
                                        (std::is_pointer_v<T> && IsInterface<std::remove_pointer_t<T>>);

// The [out, retval] parameter: a local variable whose value goes to the caller's result.
template <class T>
struct RetVal {
    static_assert(IsScalar<T> || std::is_same_v<T, BSTR> || std::is_same_v<T, VARIANT> ||
                      (std::is_pointer_v<T> && IsInterface<std::remove_pointer_t<T>>),
                  "result type not supported by IDispatch bindings");
    T value{};
    RetVal() {
        if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&value);
    }
    ~RetVal() { Discard(); }
    T* Ptr() { return &value; }
    void Discard() {
        if constexpr (std::is_same_v<T, BSTR>) {
            SysFreeString(value);
            value = nullptr;
        } else if constexpr (std::is_same_v<T, VARIANT>) {
            VariantClear(&value);
        } else if constexpr (std::is_pointer_v<T>) {
            if (value) value->Release();
            value = nullptr;
        }
    }
    void Store(VARIANT* result, const Param& param) {
        if (!result) return;
        if constexpr (IsScalar<T>) {
            WriteScalar(*result, ScalarVt(param.type, 1, NaturalVt<T>()), value);
        } else if constexpr (std::is_same_v<T, BSTR>) {
            result->vt = VT_BSTR;
            result->bstrVal = value;
            value = nullptr;
        } else if constexpr (std::is_same_v<T, VARIANT>) {
            *result = value;
            VariantInit(&value);
        } else {
            // Dual and dispatch interfaces travel as VT_DISPATCH, others as VT_UNKNOWN.
            if constexpr (std::is_base_of_v<IDispatch, std::remove_pointer_t<T>>) {
                result->vt = VT_DISPATCH;
                result->pdispVal = value;
            } else {
                result->vt = VT_UNKNOWN;
                result->punkVal = value;
            }
            value = nullptr;
        }
    }
};

template <class M>
struct MethodTraits;

template <class I, class... A>
struct MethodTraits<HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
    using Interface = I;
    static constexpr size_t Count = sizeof...(A);
    using Params = std::tuple<A...>;
};

template <class Holders, size_t... Is>
HRESULT LoadArguments(Holders& holders, CallFrame& frame, std::index_sequence<Is...>) {
    HRESULT hr = S_OK;
    ((SUCCEEDED(hr) ? (FAILED(hr = std::get<Is>(holders).Load(frame.args[Is], frame.params[Is]))
                           ? void(frame.failed = Is)
                           : void())
                    : void()),
     ...);
    return hr;
}

template <auto M, size_t... Is>
HRESULT CallPlain(IUnknown* self, CallFrame& frame, std::index_sequence<Is...> seq) {
    using Traits = MethodTraits<decltype(M)>;
    std::tuple<Arg<std::remove_cv_t<
        std::remove_reference_t<std::tuple_element_t<Is, typename Traits::Params>>>>...>
        holders;
    HRESULT hr = LoadArguments(holders, frame, seq);
    if (FAILED(hr)) return hr;
    auto* object = static_cast<typename Traits::Interface*>(self);
    return (object->*M)(std::get<Is>(holders).Get()...);
}

template <auto M, size_t... Is>
HRESULT CallWithRetVal(IUnknown* self, CallFrame& frame, std::index_sequence<Is...> seq) {
    using Traits = MethodTraits<decltype(M)>;
    using Last = std::tuple_element_t<Traits::Count - 1, typename Traits::Params>;
    std::tuple<Arg<std::remove_cv_t<
        std::remove_reference_t<std::tuple_element_t<Is, typename Traits::Params>>>>...>
        holders;
    HRESULT hr = LoadArguments(holders, frame, seq);
    if (FAILED(hr)) return hr;
    RetVal<std::remove_pointer_t<Last>> out;
    auto* object = static_cast<typename Traits::Interface*>(self);
    hr = (object->*M)(std::get<Is>(holders).Get()..., out.Ptr());
    if (SUCCEEDED(hr)) out.Store(frame.result, frame.params[Traits::Count - 1]);
    return hr;
}

template <auto M>
HRESULT InvokeBound(IUnknown* self, CallFrame& frame) {
    using Traits = MethodTraits<decltype(M)>;
    // The table and the member function disagree: a defect of the binding.
    if (frame.retval) {
        if constexpr (Traits::Count == 0) {
            return DISP_E_BADCALLEE;
        } else if constexpr (!CanBeResult<std::tuple_element_t<Traits::Count - 1, typename Traits::Params>>) {
            return DISP_E_BADCALLEE;  // an [in] interface pointer last is no result
        } else {
            if (frame.count != Traits::Count - 1) return DISP_E_BADCALLEE;
            return CallWithRetVal<M>(self, frame, std::make_index_sequence<Traits::Count - 1>{});
        }
    }
    if (frame.count != Traits::Count) return DISP_E_BADCALLEE;
    return CallPlain<M>(self, frame, std::make_index_sequence<Traits::Count>{});
}

#pragma GCC visibility pop

}  // namespace detail

#pragma GCC visibility push(hidden)
// The binding of a table method to the interface's member function M (&IFoo::Bar). The
// C++ parameters are, in order, the method's parameters: scalars, enumerations, BSTR,
// interface pointers (from VT_UNKNOWN or VT_DISPATCH through QueryInterface; empty and
// null arguments give null), VARIANT and VARIANT*, pointers for [out] parameters (from a
// VT_BYREF argument of the same type) and last the [out, retval] pointer.
template <auto M>
constexpr Invoker Bind() {
    return &detail::InvokeBound<M>;
}
#pragma GCC visibility pop

// IDispatch::Invoke over a table interface: finds the member by dispatch id and kind (its
// own or its bases' in the same library), checks and orders the arguments and calls the
// binding. Fails with DISP_E_MEMBERNOTFOUND (unknown id, wrong kind or no binding),
// DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT, DISP_E_PARAMNOTOPTIONAL, DISP_E_TYPEMISMATCH
// (puArgErr: the argument's index in rgvarg), DISP_E_EXCEPTION (a failed method that set
// error information, given in pExcepInfo) or the method's own HRESULT.
HRESULT InvokeMember(IUnknown* self, const Library& library, const TypeDef& iface,
                     DISPID dispIdMember, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                     EXCEPINFO* pExcepInfo, UINT* puArgErr);
// Names to ids, case-insensitively: the member, then its parameters (their positions).
HRESULT MemberIdsOfNames(const Library& library, const TypeDef& iface, LPOLESTR* rgszNames,
                         UINT cNames, DISPID* rgDispId);
// The interface of the library with that id, or null.
const TypeDef* FindInterface(const Library& library, const IID& iid);
// The interface's methods with their bases' in the same library, the topmost base first,
// up to (not including) IUnknown and IDispatch.
std::vector<const Method*> InterfaceMethods(const Library& library, const TypeDef& iface);

}  // namespace platform::typelib
