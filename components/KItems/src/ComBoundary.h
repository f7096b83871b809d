// The one shape of every COM method of the library: the body between KITEMS_BEGIN and
// KITEMS_END, so that an allocation failure anywhere becomes E_OUTOFMEMORY with error
// information instead of an exception crossing the COM boundary; ReportError, the one
// way a method fails with a description; and the ISupportErrorInfo of every class.
#pragma once

#include <new>

#include "platform/ComBase.h"

namespace kitems {

// Sets the calling thread's error information (source: the class's ProgID, the
// interface, the description) and returns hr.
HRESULT ReportError(const CLSID& clsid, const IID& iid, HRESULT hr, const wchar_t* text);

// Error information is given for exactly the interfaces listed.
template <const IID*... piids>
class SupportErrorInfo : public ISupportErrorInfo {
public:
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        return ((riid == *piids) || ...) ? S_OK : S_FALSE;
    }
};

}  // namespace kitems

#define KITEMS_BEGIN try {
#define KITEMS_END(clsid, iid)                                                      \
    }                                                                               \
    catch (const std::bad_alloc&) {                                                 \
        return ::kitems::ReportError(clsid, iid, E_OUTOFMEMORY, L"Out of memory."); \
    }
