// Plain creation by class id.
#include "common/JCOMUtilities.h"

#include "common/JException.h"
#include "common/JGUID.h"

// Asks for IUnknown straight away when the context is in-process only, and goes through OleRun
// when it admits a local or remote server, as the default does. A failure, or a success without a
// pointer, becomes an exception that names the class.
CComPtr<IUnknown> CJCOMUtils::CreateObject(REFCLSID clsid, const wchar_t* name, DWORD dwClsContext) {
    JTRY {
        try {
            JTRY {
                CComPtr<IUnknown> result;
                HRESULT hr;
                if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
                    IUnknown* first = nullptr;
                    hr = CoCreateInstance(clsid, nullptr, dwClsContext, IID_IUnknown, reinterpret_cast<void**>(&first));
                    if (SUCCEEDED(hr)) {
                        // OleRun comes before the query, so the server is running when its
                        // interface is handed out.
                        hr = OleRun(first);
                        if (SUCCEEDED(hr)) hr = first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&result));
                        first->Release();
                    }
                } else {
                    hr = CoCreateInstance(clsid, nullptr, dwClsContext, IID_IUnknown, reinterpret_cast<void**>(&result));
                }
                if (SUCCEEDED(hr) && !result) hr = E_NOINTERFACE;
                if (FAILED(hr)) JTHROW_HR(hr, L"CJCOMUtils::CreateObject");
                return result;
            }
            JCATCH(L"CJCOMUtils::CreateObject")
        } catch (CJException& e) {
            // These land on the failure entry, because AddInfo passes over the 1005 entry just
            // added.
            e.AddInfo(L"ClassID", CJGUID::GUIDToString(clsid, true));
            if (name) e.AddInfo(L"ProgID", name);
            throw;
        }
    }
    JCATCH(L"CJCOMUtils::CreateObject")
}
