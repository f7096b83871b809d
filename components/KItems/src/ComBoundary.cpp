// Error information for the library's failures.
#include "ComBoundary.h"

#include "atl/CoClass.h"

namespace kitems {

HRESULT ReportError(const CLSID& clsid, const IID& iid, HRESULT hr, const wchar_t* text) {
    return AtlReportError(clsid, text, iid, hr);
}

}  // namespace kitems
