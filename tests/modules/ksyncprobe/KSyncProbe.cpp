// The probe class of KSyncProbe.so (see KSyncProbe.h): aggregatable, free-threaded, no
// registration script of its own (the tests write its class key).
#include "KSyncProbe.h"

#include "atl/Atl.h"
#include "common/JLogging.h"

namespace {

class ATL_NO_VTABLE CKSyncProbe : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CKSyncProbe, &CLSID_KSyncProbe>,
                                  public IKSyncProbe {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CKSyncProbe)
    COM_INTERFACE_ENTRY(IKSyncProbe)
    END_COM_MAP()

    STDMETHOD(Log)(LONG nLevel, BSTR text) override {
        CJLogging::Log(static_cast<EJLogLevel>(nLevel), text ? text : L"", false);
        return S_OK;
    }
    STDMETHOD(GetModuleLockCount)(LONG* pnCount) override {
        if (pnCount == nullptr) return E_POINTER;
        *pnCount = _pAtlModule.load()->GetLockCount();
        return S_OK;
    }
};

OBJECT_ENTRY_AUTO(CLSID_KSyncProbe, CKSyncProbe)

}  // namespace
