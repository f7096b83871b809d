// The one shape of every COM method of the data store: the body between KDS_BEGIN and
// KDS_END, so that an engine failure (kdatastore::Error), a failed item call and an
// allocation failure all become the method's HRESULT with error information, and no
// exception crosses the COM boundary; a body that reaches KDS_END returns S_OK. Inside a
// body, a failure is raised, never returned: ThrowIfFailed turns a failed HRESULT of
// another object into an Error that keeps that object's description.
#pragma once

#include <new>
#include <string>

#include "engine/StoreError.h"
#include "platform/ComBase.h"

namespace kdsmodule {

// Sets the calling thread's error information (source: the class's ProgID, the
// interface, the description) and returns hr.
HRESULT ReportError(const CLSID& clsid, const IID& iid, HRESULT hr, const std::wstring& text);

// Raises kdatastore::Error(hr, what + the failing object's own description) when hr
// failed. The description is the thread's error information, taken (and so cleared)
// when there is any: the objects called here all set it on every failure.
void ThrowIfFailed(HRESULT hr, const wchar_t* what);

// Raises E_POINTER, naming the parameter, when p is null.
void RequirePointer(const void* p, const wchar_t* name);

// Error information is given for exactly the interfaces listed.
template <const IID*... piids>
class SupportErrorInfo : public ISupportErrorInfo {
public:
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return ((riid == *piids) || ...) ? S_OK : S_FALSE;
    }
};

}  // namespace kdsmodule

#define KDS_BEGIN try {
#define KDS_END(clsid, iid)                                                            \
    }                                                                                  \
    catch (const ::kdatastore::Error& e) {                                             \
        return ::kdsmodule::ReportError(clsid, iid, e.Code(), e.Message());            \
    }                                                                                  \
    catch (const std::bad_alloc&) {                                                    \
        return ::kdsmodule::ReportError(clsid, iid, E_OUTOFMEMORY, L"Out of memory."); \
    }                                                                                  \
    return S_OK;
