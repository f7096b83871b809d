// The factory: one new transfer object per configured transfer of the device, in the
// order of the transfers' registry keys.
#include "TransferFactory.h"

#include "DeviceConfig.h"
#include "ItemAccess.h"
#include "KNamespaces.h"
#include "Transfer.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

// Answers a query item with a list of newly created transfers, running inside ComBoundary so that
// a failed check becomes the method's HRESULT. It validates the arguments, decides whether the
// query is meant for this component, and then creates one CKTransfer per configuration read. The
// caller's pointer is nulled early and filled only at the end, so a failure never hands out a
// partial list.
STDMETHODIMP CKTransferFactory::GetTransfers(IKItem* piQuery, VARIANT /*vOptions*/,
                                             IKEnum** ppiTransfers) {
    return ComBoundary(IID_IKTransferFactory, [&] {
        CheckPointer(ppiTransfers, L"GetTransfers needs a place for the transfers.");
        *ppiTransfers = nullptr;
        CheckPointer(piQuery, L"GetTransfers needs a query item.");
        if (!HasProperty(piQuery, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS))
            Fail(E_INVALIDARG, L"The query names no serial number.");
        std::wstring serialNumber =
            GetStringProperty(piQuery, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS);
        CComPtr<IKEnum> transfers = NewEnum();
        // Starts true so that a query naming no enumerator is served.
        bool bOurs = true;
        if (HasProperty(piQuery, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS)) {
            std::wstring text = GetStringProperty(
                piQuery, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS);
            CLSID enumerator;
            // Malformed text fails the call, whereas a well-formed id of another enumerator
            // succeeds with an empty list.
            if (FAILED(CLSIDFromString(text.c_str(), &enumerator)))
                Fail(E_INVALIDARG, L"The query's transfer enumerator is no class id: " + text);
            bOurs = enumerator == CLSID_KTransferEnum;
        }
        if (bOurs) {
            for (const TransferConfig& config : ReadDeviceTransfers(serialNumber))
                AppendItem(transfers, CKTransfer::Create(config).p);
        }
        *ppiTransfers = transfers.Detach();
    });
}

}  // namespace ktransfer
