// Basic Win32 and COM types, HRESULT codes and GUIDs, with the standard names and
// values. Widths follow the Windows ABI (LONG and DWORD are 32 bits), not the LP64
// model of this platform, so that formats and stored values keep their meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Supplies the fixed-width aliases, status codes and GUID tools that Win32-style code is written
// against. The aliases come first because the structs, macros and HRESULT helpers below build on
// them. HRESULT is a signed 32-bit LONG, so its sign bit alone separates failure from success, and
// HRESULT_FROM_WIN32 folds a plain Win32 error into that scheme. GUID is a simple aggregate with
// equality, ordering and a hash, so it can key both ordered and unordered containers, and MakeGUID
// fills one from text through Hex and HexDigit. Nothing here keeps mutable state, so no call order
// is needed.
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
typedef int INT;
typedef unsigned int UINT;
// BOOL is an int, so any nonzero value counts as true. Test it for zero or nonzero; a comparison
// with TRUE misses values other than 1.
typedef int BOOL;
typedef BYTE BOOLEAN;
typedef char CHAR;
typedef unsigned char UCHAR;
// The size of WCHAR is that of the compiler's wchar_t, which is not 2 bytes on every platform.
// Compute buffer sizes with sizeof(WCHAR), and convert explicitly when UTF-16 bytes are needed.
typedef wchar_t WCHAR;
typedef WCHAR OLECHAR;
typedef float FLOAT;
typedef double DOUBLE;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::int64_t LONG64;
typedef std::uint64_t ULONG64;
typedef std::int64_t INT64;
typedef std::uint64_t UINT64;
typedef std::int8_t INT8;
typedef std::uint8_t UINT8;
typedef std::size_t SIZE_T;
// The _PTR types follow the pointer width, unlike LONG and DWORD. A pointer kept in a 32-bit type
// would lose its upper half in a 64-bit process.
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef DWORD LCID;
typedef WORD LANGID;
typedef LONG SCODE;
typedef LONG HRESULT;
typedef int errno_t;

// The handle kinds below are all the same void*, so the compiler accepts an HKEY where an HMODULE
// is expected. Keeping them apart is up to the caller.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HRSRC;
typedef HANDLE HGLOBAL;
typedef HANDLE HKEY;
typedef HKEY* PHKEY;

// Named objects here are owner-only; the descriptor is kept for the callers' sake.
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PVOID Owner;
    PVOID Group;
    PVOID Sacl;
    PVOID Dacl;
};
typedef SECURITY_DESCRIPTOR* PSECURITY_DESCRIPTOR;

// By Win32 convention the caller sets nLength to sizeof(SECURITY_ATTRIBUTES) before passing the
// structure on.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;

// Both members share the same 8 bytes. With LowPart first, the halves match QuadPart on a
// little-endian machine: QuadPart 0x0000000100000002 gives LowPart 2 and HighPart 1. HighPart is
// signed because it carries the sign of the whole value.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
// Same layout as LARGE_INTEGER, but the top bit of HighPart is magnitude, not a sign.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// This is also the largest DWORD, so a computed timeout that reaches it turns into an endless
// wait.
#define INFINITE 0xFFFFFFFFu
// All bits are set, so this value is not null and a null test alone does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPI
#define CALLBACK
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
// The calling-convention macros above expand to nothing, so only the C++ part remains:
// STDMETHOD_(ULONG, f)() PURE becomes virtual ULONG f() = 0.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
// Module entry points: exported by name, whatever the visibility the module builds with.
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#define PURE = 0

// The low part comes first: MAKEWORD(0x34, 0x12) is 0x1234. The shift binds tighter than the OR,
// so only b moves up.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// The high word is widened to DWORD before the shift, which keeps a set top bit out of signed
// arithmetic. MAKELONG(0x5678, 0x1234) is 0x12345678.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// The cast to WORD discards everything above bit 31, including the sign bits a negative LONG gains
// when widened to pointer size.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// The primary language takes the low 10 bits and the sublanguage the bits above.
// MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 1 << 10, or 0x0400, the same number as
// LOCALE_USER_DEFAULT. p is not masked, so it must stay below 0x400.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_NEUTRAL 0x0000

// ---- HRESULT ----------------------------------------------------------------------------

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8

// S_FALSE is 1 and therefore counts as success; a comparison with S_OK is a stricter test than
// this one.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define IS_ERROR(status) (((ULONG)(status)) >> 31 == SEVERITY_ERROR)
// The low 16 bits are a Win32 error code only when the facility is FACILITY_WIN32; check that
// before treating them as one.
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// Shifting a negative HRESULT right brings in copies of the sign bit, and the mask removes them
// along with the severity: 0x80070005 gives 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
#define SCODE_CODE(sc) ((sc) & 0xFFFF)
// The parts are ORed without masking, so a code above 0xFFFF would spill into the facility.
// Working in ULONG lets severity 1 reach bit 31 without signed overflow. MAKE_HRESULT(1,
// FACILITY_WIN32, 5) is 0x80070005, the value of E_ACCESSDENIED.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((ULONG)(sev) << 31) | ((ULONG)(fac) << 16) | ((ULONG)(code))))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)

// Zero stays S_OK, and a value whose top bit is set is returned unchanged, so converting an
// HRESULT that is already a failure does no harm. Other codes keep their low 16 bits and gain
// facility 7 and the failure bit: 2 becomes 0x80070002.
constexpr HRESULT HRESULT_FROM_WIN32(ULONG x) {
    return static_cast<HRESULT>(x) <= 0
               ? static_cast<HRESULT>(x)
               : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// The u is pasted onto the argument, so v must be a bare literal, not an expression or a name. The
// cast then reinterprets the bits as signed: 0x80004005 becomes -2147467259, which FAILED
// recognises.
#define _HRESULT_TYPEDEF_(v) (static_cast<HRESULT>(v##u))

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define NOERROR S_OK
#define E_UNEXPECTED _HRESULT_TYPEDEF_(0x8000FFFF)
#define E_NOTIMPL _HRESULT_TYPEDEF_(0x80004001)
#define E_NOINTERFACE _HRESULT_TYPEDEF_(0x80004002)
#define E_POINTER _HRESULT_TYPEDEF_(0x80004003)
#define E_ABORT _HRESULT_TYPEDEF_(0x80004004)
#define E_FAIL _HRESULT_TYPEDEF_(0x80004005)
// This code and the three after it are wrapped Win32 errors: 5, 6, 14 and 87. E_OUTOFMEMORY
// therefore matches ERROR_OUTOFMEMORY (14); ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008, a
// different value.
#define E_ACCESSDENIED _HRESULT_TYPEDEF_(0x80070005)
#define E_HANDLE _HRESULT_TYPEDEF_(0x80070006)
#define E_OUTOFMEMORY _HRESULT_TYPEDEF_(0x8007000E)
#define E_INVALIDARG _HRESULT_TYPEDEF_(0x80070057)

#define CLASS_E_NOAGGREGATION _HRESULT_TYPEDEF_(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE _HRESULT_TYPEDEF_(0x80040111)
#define REGDB_E_READREGDB _HRESULT_TYPEDEF_(0x80040150)
#define REGDB_E_WRITEREGDB _HRESULT_TYPEDEF_(0x80040151)
#define REGDB_E_KEYMISSING _HRESULT_TYPEDEF_(0x80040152)
#define REGDB_E_INVALIDVALUE _HRESULT_TYPEDEF_(0x80040153)
#define REGDB_E_CLASSNOTREG _HRESULT_TYPEDEF_(0x80040154)
#define REGDB_E_IIDNOTREG _HRESULT_TYPEDEF_(0x80040155)
#define CO_E_NOTINITIALIZED _HRESULT_TYPEDEF_(0x800401F0)
#define CO_E_ALREADYINITIALIZED _HRESULT_TYPEDEF_(0x800401F1)
#define CO_E_CLASSSTRING _HRESULT_TYPEDEF_(0x800401F3)
#define CO_E_IIDSTRING _HRESULT_TYPEDEF_(0x800401F4)
#define CO_E_APPNOTFOUND _HRESULT_TYPEDEF_(0x800401F5)
#define CO_E_DLLNOTFOUND _HRESULT_TYPEDEF_(0x800401F8)
#define CO_E_ERRORINDLL _HRESULT_TYPEDEF_(0x800401F9)
#define CO_E_OBJNOTREG _HRESULT_TYPEDEF_(0x800401FB)
#define RPC_E_CHANGED_MODE _HRESULT_TYPEDEF_(0x80010106)
#define SELFREG_E_TYPELIB _HRESULT_TYPEDEF_(0x80040200)
#define SELFREG_E_CLASS _HRESULT_TYPEDEF_(0x80040201)

// CONNECT_E_NOCONNECTION and CONNECT_E_ADVISELIMIT have the same values as SELFREG_E_TYPELIB and
// SELFREG_E_CLASS. Facility 4 codes get their meaning from the interface that returned them, so a
// single switch cannot hold both sets.
#define CONNECT_E_NOCONNECTION _HRESULT_TYPEDEF_(0x80040200)
#define CONNECT_E_ADVISELIMIT _HRESULT_TYPEDEF_(0x80040201)
#define CONNECT_E_CANNOTCONNECT _HRESULT_TYPEDEF_(0x80040202)
#define CONNECT_E_OVERRIDDEN _HRESULT_TYPEDEF_(0x80040203)

#define DISP_E_UNKNOWNINTERFACE _HRESULT_TYPEDEF_(0x80020001)
#define DISP_E_MEMBERNOTFOUND _HRESULT_TYPEDEF_(0x80020003)
#define DISP_E_PARAMNOTFOUND _HRESULT_TYPEDEF_(0x80020004)
#define DISP_E_TYPEMISMATCH _HRESULT_TYPEDEF_(0x80020005)
#define DISP_E_UNKNOWNNAME _HRESULT_TYPEDEF_(0x80020006)
#define DISP_E_NONAMEDARGS _HRESULT_TYPEDEF_(0x80020007)
#define DISP_E_BADVARTYPE _HRESULT_TYPEDEF_(0x80020008)
#define DISP_E_EXCEPTION _HRESULT_TYPEDEF_(0x80020009)
#define DISP_E_OVERFLOW _HRESULT_TYPEDEF_(0x8002000A)
#define DISP_E_BADINDEX _HRESULT_TYPEDEF_(0x8002000B)
#define DISP_E_UNKNOWNLCID _HRESULT_TYPEDEF_(0x8002000C)
#define DISP_E_ARRAYISLOCKED _HRESULT_TYPEDEF_(0x8002000D)
#define DISP_E_BADPARAMCOUNT _HRESULT_TYPEDEF_(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL _HRESULT_TYPEDEF_(0x8002000F)
#define DISP_E_BADCALLEE _HRESULT_TYPEDEF_(0x80020010)
#define DISP_E_NOTACOLLECTION _HRESULT_TYPEDEF_(0x80020011)
#define DISP_E_DIVBYZERO _HRESULT_TYPEDEF_(0x80020012)

#define TYPE_E_REGISTRYACCESS _HRESULT_TYPEDEF_(0x8002801C)
#define TYPE_E_LIBNOTREGISTERED _HRESULT_TYPEDEF_(0x8002801D)
#define TYPE_E_UNDEFINEDTYPE _HRESULT_TYPEDEF_(0x80028027)
#define TYPE_E_INVALIDSTATE _HRESULT_TYPEDEF_(0x80028029)
#define TYPE_E_ELEMENTNOTFOUND _HRESULT_TYPEDEF_(0x8002802B)
#define TYPE_E_AMBIGUOUSNAME _HRESULT_TYPEDEF_(0x8002802C)
#define TYPE_E_BADMODULEKIND _HRESULT_TYPEDEF_(0x800288BD)
#define TYPE_E_TYPEMISMATCH _HRESULT_TYPEDEF_(0x80028CA0)
#define TYPE_E_OUTOFBOUNDS _HRESULT_TYPEDEF_(0x80028CA1)
#define TYPE_E_IOERROR _HRESULT_TYPEDEF_(0x80028CA2)
#define TYPE_E_CANTLOADLIBRARY _HRESULT_TYPEDEF_(0x80029C4A)

// ---- Win32 error codes ------------------------------------------------------------------

#define ERROR_SUCCESS 0L
// The L suffix makes these codes long, which is 64 bits under LP64, while the DWORD that carries
// an error is 32. Cast when passing one to a variadic function.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_ENVIRONMENT 10L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_ARGUMENTS 160L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_WAIT_NO_CHILDREN 128L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_NOACCESS 998L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_TIMEOUT 1460L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_INVALID_DATATYPE 1804L

// ---- GUIDs ------------------------------------------------------------------------------

struct GUID {
    // The first three fields are integers in host byte order, whereas Data4 holds bytes in text
    // order. On a little-endian machine the text 1916FD5E lies in memory as 5E FD 16 19, so a raw
    // copy does not read like the text.
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
// These are aliases of one type, so overloads cannot tell an IID from a CLSID and the compiler
// does not notice a mix-up.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID UUID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Compares the fields numerically in text order, which gives the same order as sorting the
// canonical strings in one letter case. Equal GUIDs yield false, as the strict ordering of
// std::map requires.
constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
}
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

namespace platform::detail {
// In a constant expression, reaching the throw stops compilation, which is how a bad digit in a
// MakeGUID literal is reported. Called at run time it would throw a const char*. 'B' gives 'B' -
// 'A' + 10 = 11.
constexpr unsigned HexDigit(char c) {
    return c >= '0' && c <= '9'   ? unsigned(c - '0')
           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                  : throw "not a hexadecimal digit";
}
// Reads exactly n characters, most significant first, without looking for a terminator, so the
// caller must guarantee they exist. "19" gives 1 * 16 + 9 = 25. Up to 16 digits fit in the result.
constexpr unsigned long long Hex(const char* s, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + HexDigit(s[i]);
    return v;
}
}  // namespace platform::detail

// A GUID from its registry text without braces ("1916FD5E-BE5A-4698-A99A-A77ADA18B491"),
// evaluated at compile time so that interface headers can define their ids inline.
consteval GUID MakeGUID(const char (&s)[37]) {
    using platform::detail::Hex;
    // The parameter type already fixes the length at 36 characters plus the terminator, so a
    // literal with braces does not compile. Here the hyphens are checked; a hyphen anywhere else
    // reaches HexDigit and fails there.
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "malformed GUID";
    GUID g{};
    g.Data1 = static_cast<DWORD>(Hex(s, 8));
    g.Data2 = static_cast<WORD>(Hex(s + 9, 4));
    g.Data3 = static_cast<WORD>(Hex(s + 14, 4));
    // The fourth text group supplies the first two bytes of Data4: A99A gives 0xA9 and 0x9A.
    g.Data4[0] = static_cast<BYTE>(Hex(s + 19, 2));
    g.Data4[1] = static_cast<BYTE>(Hex(s + 21, 2));
    // The last group starts at index 24 and takes two digits per byte. The final round, i = 5,
    // reads indexes 34 and 35, the last characters before the terminator.
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(Hex(s + 24 + 2 * i, 2));
    return g;
}

inline constexpr GUID GUID_NULL{};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept {
        // The three fields fill 32, 16 and 16 bits without overlap, so a keeps all of them.
        std::uint64_t a = (std::uint64_t(g.Data1) << 32) | (std::uint64_t(g.Data2) << 16) | g.Data3;
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) b = (b << 8) | g.Data4[i];
        // The hash covers the same fields as operator==, so equal GUIDs hash alike. A plain a ^ b
        // would give the same result when the two halves are exchanged; multiplying one half first
        // breaks that symmetry, and because the factor is odd, no bits of a are lost.
        return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};
