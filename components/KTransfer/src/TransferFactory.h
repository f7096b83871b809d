// The transfer factory (KTransferLib::KTransferFactory): finds a device's transfers by
// the serial number of the query item, among the simulated devices configured in the
// registry (DeviceConfig.h). Free-threaded.
#pragma once

#include "KTransferLib.h"
#include "atl/Atl.h"

namespace ktransfer {

class ATL_NO_VTABLE CKTransferFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKTransferFactory, &CLSID_KTransferFactory>,
      public IKTransferFactory {
public:
    DECLARE_REGISTRY_RESOURCEID(102)
    BEGIN_COM_MAP(CKTransferFactory)
    COM_INTERFACE_ENTRY(IKTransferFactory)
    END_COM_MAP()

    // A query without "TransferEnumCLSID" or naming CLSID_KTransferEnum lists the
    // configured devices; one naming another enumerator finds nothing. A query without a
    // serial number fails with E_INVALIDARG.
    STDMETHOD(GetTransfers)(IKItem* piQuery, VARIANT vOptions, IKEnum** ppiTransfers) override;
};

}  // namespace ktransfer
