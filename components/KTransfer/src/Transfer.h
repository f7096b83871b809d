// One transfer: the link to one simulated device, as the factory hands it out. It
// answers IKTransfer, IKTransferInfo, IConnectionPointContainer (for IKEventSink) and,
// for tests, IKTransferTestControl. With capability 2 its Send is the active routine
// (Exchanges.h); otherwise Send, like Delete, GetRemoteItems and Receive, does its work
// before it returns and raises no event. Abort only ends exchanges that are still open
// (one aborted event each); with none open it does nothing. Every call on it is logged
// on the device.
//
// Free-threaded: SetItemStatus, Delete and Abort may be called from any thread, also
// from inside a handler of the transfer's own events.
#pragma once

#include <memory>

#include "Device.h"
#include "Exchanges.h"
#include "KEventLib.h"
#include "KTransferLib.h"
#include "KTransferTestControl.h"
#include "atl/Atl.h"

namespace ktransfer {

class ATL_NO_VTABLE CKTransfer : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IKTransfer,
                                 public IKTransferInfo,
                                 public IKTransferTestControl,
                                 public IConnectionPointContainerImpl<CKTransfer>,
                                 public IConnectionPointImpl<CKTransfer, &IID_IKEventSink>,
                                 private CKEventSinkSource {
public:
    BEGIN_COM_MAP(CKTransfer)
    COM_INTERFACE_ENTRY(IKTransfer)
    COM_INTERFACE_ENTRY(IKTransferInfo)
    COM_INTERFACE_ENTRY(IKTransferTestControl)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CKTransfer)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    // A new transfer for the configured transfer, counted once for the caller.
    static CComPtr<IKTransfer> Create(const TransferConfig& config);

    void FinalRelease();

    // IKTransfer
    STDMETHOD(Send)(IKEnum* piItems, VARIANT vFlags) override;
    STDMETHOD(GetRemoteItems)(VARIANT vFlags, VARIANT vOptions, IKEnum** ppiItems) override;
    STDMETHOD(Receive)(IKEnum* piWanted, VARIANT vFlags, IKEnum** ppiItems) override;
    STDMETHOD(Delete)(IKEnum* piItems, VARIANT vOptions) override;
    STDMETHOD(Abort)(VARIANT vReason) override;
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) override;
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) override;
    STDMETHOD(SetItemStatus)(IKEnum* piItems, VARIANT vStatuses) override;
    STDMETHOD(NeedsResend)(VARIANT_BOOL* pbRetVal) override;

    // IKTransferInfo
    STDMETHOD(get_Configuration)(IKItem** ppiConfiguration) override;
    STDMETHOD(get_Name)(BSTR* pVal) override;
    STDMETHOD(get_SerialNumber)(BSTR* pVal) override;
    STDMETHOD(get_TransferType)(BSTR* pVal) override;
    STDMETHOD(get_AcceptedTypes)(VARIANT* pVal) override;

    // IKTransferTestControl
    STDMETHOD(ScriptItemStatuses)(VARIANT vStatuses) override;
    STDMETHOD(ScriptEnd)(LONG nAfterItems, LONG nEndType, BSTR bstrErrorXML) override;
    STDMETHOD(ScriptResend)() override;
    STDMETHOD(ScriptEndMode)(LONG nMode) override;
    STDMETHOD(ScriptEvent)(LONG nAfterItems, LONG nEventType) override;
    STDMETHOD(ReleaseEndEvent)() override;
    STDMETHOD(get_CallLog)(IKEnum** ppiCalls) override;
    STDMETHOD(ClearCallLog)() override;
    STDMETHOD(PutDeviceItem)(IKItem* piItem) override;
    STDMETHOD(RemoveDeviceItem)(BSTR bstrGUID) override;
    STDMETHOD(GetDeviceItems)(VARIANT_BOOL bIncludeRemoved, IKEnum** ppiItems) override;
    STDMETHOD(WaitForIdle)(DWORD nMilliseconds) override;

private:
    void Init(const TransferConfig& config);
    std::vector<CComPtr<IUnknown>> CopyEventSinks() override { return CopySinks(); }
    std::wstring ClientId();
    // Logs a call with its arguments on the device.
    void Log(const wchar_t* method,
             std::vector<std::pair<std::wstring, CComVariant>> arguments = {});

    TransferConfig m_config;
    std::shared_ptr<CKDevice> m_device;
    std::shared_ptr<CKExchanges> m_exchanges;
    CComPtr<IKItem> m_piConfiguration;  // set once by Init, then only read
};

}  // namespace ktransfer
