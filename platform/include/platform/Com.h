// The COM runtime: apartments (counted per thread; every class is free-threaded and
// nothing is marshalled), activation by class id (class objects registered in the
// process first, then HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 through dlopen and
// DllGetClassObject), unloading of idle modules, task memory, ProgIDs and the per-thread
// error information slot. Every function may be called from any thread.
//
// Activation fails with CO_E_NOTINITIALIZED when the calling thread has not initialised
// COM and no thread of the process is in the multithreaded apartment; with
// REGDB_E_CLASSNOTREG when neither a registered class object nor an InprocServer32 path
// exists; with HRESULT_FROM_WIN32 of the loader's error when the module cannot be loaded
// (ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_PROC_NOT_FOUND: see Module.h); with
// CO_E_ERRORINDLL when the module exports no DllGetClassObject; otherwise with what the
// module answers. A module path is POSIX or Windows form ("\" read as "/").
#pragma once

#include "platform/ComBase.h"
#include "platform/Types.h"

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

struct COSERVERINFO;

// Counted per thread: the first call gives S_OK, later ones S_FALSE, and a call that asks
// for the other apartment kind than the thread's RPC_E_CHANGED_MODE (not counted).
// CoInitialize asks for the single-threaded kind. Loaded modules stay loaded when the
// last apartment ends; only CoFreeUnusedLibraries unloads them.
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

// Through CoGetClassObject and IClassFactory::CreateInstance; an outer object requires
// riid IID_IUnknown (CLASS_E_NOAGGREGATION otherwise).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);
// Any class context with at least one server kind is served in process (there are no
// local or remote servers here); pServerInfo is ignored.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, LPVOID* ppv);
// A registered class object answers requests whose context shares a bit with
// dwClsContext, before the registry is asked; the newest registration of a class wins.
// Every registration is multiple-use (flags are not interpreted). Cookies are unique;
// CoRevokeClassObject of an unknown one gives CO_E_OBJNOTREG.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Asks every loaded module that no call is using at the moment its DllCanUnloadNow and
// unloads those that answer S_OK twice, 50 ms apart, unused in between (one without
// DllCanUnloadNow stays): the delay lets the last Release of a module's object return
// out of the module's code before the code goes. Returns once they are unloaded.
void CoFreeUnusedLibraries();

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// The text is allocated with CoTaskMemAlloc ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// From HKEY_CLASSES_ROOT\<ProgID>\CLSID; CO_E_CLASSSTRING when it is missing or no GUID.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// From HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID (CoTaskMemAlloc'd); REGDB_E_CLASSNOTREG
// when it is missing.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
// S_OK for every object: all objects are in-process and running.
HRESULT OleRun(IUnknown* pUnknown);

// The slot holds one reference; setting it replaces (and releases) what it held.
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands over the thread's error information and clears the slot (S_FALSE when empty).
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
// A new object answering IErrorInfo and ICreateErrorInfo, usable from several threads.
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

// The signatures of a module's exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();
