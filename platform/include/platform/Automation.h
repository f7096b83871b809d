// OLE automation types: BSTR, VARIANT, SAFEARRAY, DATE and SYSTEMTIME, with the
// functions of the same names. A BSTR is a wchar_t buffer preceded by its length in
// bytes (32 bits) and followed by a terminator; the pointer points at the characters.
// Every function may be called from any thread; a single VARIANT or SAFEARRAY is not
// guarded against concurrent changes (only the lock count of an array is atomic).
// Allocation failures give nullptr (BSTR, SAFEARRAY) or E_OUTOFMEMORY.
#pragma once

#include "platform/Types.h"

struct IUnknown;
struct IDispatch;
struct IRecordInfo;

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef double DATE;
typedef short VARIANT_BOOL;
typedef WORD VARTYPE;
typedef LONG DISPID;
typedef DISPID MEMBERID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

union CY {
    struct {
        ULONG Lo;
        LONG Hi;
    } s;
    LONGLONG int64;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
typedef SAFEARRAYBOUND* LPSAFEARRAYBOUND;

// The standard layout, with the element type kept in front of the descriptor as the
// automation library does, so that SafeArrayGetVartype can answer for every array.
// rgsabound holds the bounds in reverse order of creation (rgsabound[0] is the last
// dimension); elements are stored with the first index varying fastest.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
typedef SAFEARRAY* LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

struct DECIMAL {
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
            PVOID pvRecord;
            IRecordInfo* pRecInfo;
        } brecVal;
    };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_BOOL(v) ((v)->boolVal)
#define V_DATE(v) ((v)->date)
#define V_ERROR(v) ((v)->scode)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

// ---- BSTR -------------------------------------------------------------------------------
// A null BSTR is the empty string: its lengths are 0 and SysFreeString ignores it.
// SysAllocStringLen(nullptr, n) and SysAllocStringByteLen(nullptr, n) give n zeroed
// characters (bytes); SysReAllocStringLen(p, nullptr, n) keeps what fits of the old text.
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstrString);
UINT SysStringLen(BSTR pbstr);
UINT SysStringByteLen(BSTR bstr);

// ---- VARIANT ----------------------------------------------------------------------------
// VariantClear frees what the VARIANT owns (a BSTR, an interface reference, an array);
// values held by reference (VT_BYREF) are not owned. An unknown type gives
// DISP_E_BADVARTYPE and a locked array DISP_E_ARRAYISLOCKED, the VARIANT left as it was.
// VariantCopy is deep and clears the destination first; VariantCopyInd also copies the
// value a VT_BYREF refers to. VariantChangeType(Ex) converts between VT_EMPTY, VT_NULL,
// the integer types, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_BSTR, VT_ERROR,
// VT_UNKNOWN and VT_DISPATCH (an array only to its own type), also in place (dest ==
// src); it fails with DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW or DISP_E_BADVARTYPE and then
// leaves the destination unchanged. Text is read and written with the en-US rules for
// every LCID; reals are rounded half to even into integers. VT_BOOL becomes "True" or
// "False" with VARIANT_ALPHABOOL (or VARIANT_LOCALBOOL), else "-1" or "0", and its bits
// (VARIANT_TRUE is all ones) in an unsigned type. VT_EMPTY becomes 0, "" or
// VARIANT_FALSE; VT_NULL converts to VT_EMPTY only. VT_ERROR
// converts to nothing but VT_ERROR and VT_EMPTY; interfaces convert to each other by
// QueryInterface (its failure, E_NOINTERFACE, is returned) and to nothing else but
// VT_EMPTY. VT_DECIMAL and VT_RECORD values are not supported.
void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt);

// ---- SAFEARRAY --------------------------------------------------------------------------
// Element types: VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_INT,
// VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_ERROR, VT_BSTR, VT_VARIANT,
// VT_UNKNOWN, VT_DISPATCH and VT_DECIMAL. The array owns its elements: Get/PutElement
// copy (BSTRs duplicated, interfaces AddRef'd, VARIANTs VariantCopy'd) and Destroy
// releases them. For VT_BSTR, VT_UNKNOWN and VT_DISPATCH, PutElement takes the value
// itself as pv, for every other type a pointer to it; GetElement always writes through
// pv. rgIndices has one index per dimension in the order of creation. Bad indices and
// dimensions give DISP_E_BADINDEX, a locked array DISP_E_ARRAYISLOCKED (Destroy, Redim),
// unlocking an unlocked one E_UNEXPECTED. An empty dimension (0 elements) has its upper
// bound one below its lower bound. SafeArrayCreate sets the thread's last error when it
// fails. SafeArrayRedim changes the last dimension.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// ---- Dates and time ---------------------------------------------------------------------
// DATE counts days from 30 December 1899 00:00; before it the integer part is negative
// and the fraction still counts the time of day forward (-1.25 is 29 December 1899 06:00).
// SystemTimeToVariantTime ignores the milliseconds and refuses fields out of range and
// years outside 100 to 9999; VariantTimeToSystemTime rounds to the nearest second.
// VarBstrFromDate writes the en-US form "M/D/YYYY h:mm:ss AM" for every LCID: only the
// time for day 0, only the date at midnight, or what VAR_TIMEVALUEONLY or
// VAR_DATEVALUEONLY select; a date out of range gives E_INVALIDARG. VarDateFromStr reads
// that form, ISO 8601 ("YYYY-MM-DD hh:mm:ss", also with "T") and a 24-hour clock;
// anything else gives DISP_E_TYPEMISMATCH. FILETIME counts 100 ns from 1601-01-01 UTC;
// the FILETIME functions fail with ERROR_INVALID_PARAMETER as the last error.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime);
INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// VarBstrFromDate flags.
#define VAR_TIMEVALUEONLY 0x00000001
#define VAR_DATEVALUEONLY 0x00000002

// ---- GUID text --------------------------------------------------------------------------
// StringFromGUID2 writes the braced upper-case form and returns 39 (with the terminator),
// or 0 when cchMax is below 39. CLSIDFromString and IIDFromString read exactly the braced
// form (digits in either case); a null or empty text gives GUID_NULL and S_OK; anything
// else fails with CO_E_CLASSSTRING (CLSIDFromString) or E_INVALIDARG (IIDFromString) and
// stores GUID_NULL. CoCreateGuid makes a random version-4 GUID.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
HRESULT CoCreateGuid(GUID* pguid);
