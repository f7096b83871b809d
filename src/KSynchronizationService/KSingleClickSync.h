// CKSingleClickSync (KSingleClickSync): synchronizes one device with every client sync
// registered under the ClientSync key. GetClients creates each registered client sync,
// wraps it in a new KClientSyncProxy and initialises it with the serial number;
// StartSync runs a list of client syncs one after the other on the object's worker,
// synchronously or not, and folds their progress into one; AbortSync stops an
// asynchronous run after its current client; Clear resets the object.
//
// Events, in SINGLECLICKSYNC_EVENT_NS: Progress (in thousandths of a client), Completed,
// Error, Aborted; the running client's own client events (CLIENTSYNC_EVENT_NS "Type")
// are passed on after the object's reaction to them, everything else a client passes on
// stops here.
//
// Threads: the callers' (each of the four methods holds the object lock for its whole
// body, a synchronous StartSync until its run has ended), the worker, and the delivery
// threads of the clients, on which OnEvent runs. The worker and OnEvent never take the
// object lock.
#pragma once

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "KEvent/KEventDispatcher.h"
#include "KEvent/KEventListener.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "atl/DispatchImpl.h"
#include "common/JEvent.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "common/JWorkerThreadHost.h"
#include "resources/Resource.h"

class ATL_NO_VTABLE CKSingleClickSync
    : public ISupportErrorInfo,
      public IDispatchImpl<IKSingleClickSync, &IID_IKSingleClickSync,
                           &LIBID_KSynchronizationServiceLib, KSynchronizationServiceLib_Major,
                           KSynchronizationServiceLib_Minor>,
      public CKEventDispatcher<CKSingleClickSync>,
      public CKEventListener,
      public CJWorkerThreadHost,
      public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKSingleClickSync, &CLSID_KSingleClickSync> {
public:
    CKSingleClickSync();
    ~CKSingleClickSync() override;

    DECLARE_CLASS_NAME(CKSingleClickSync)
    DECLARE_REGISTRY_RESOURCEID(IDR_KSINGLECLICKSYNC)

    BEGIN_COM_MAP(CKSingleClickSync)
    COM_INTERFACE_ENTRY(IKSingleClickSync)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CKSingleClickSync)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // ISupportErrorInfo: IKSingleClickSync.
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;

    // IKSingleClickSync. nFlags: an integer whose bit 0 asks for an asynchronous run;
    // missing or anything else runs synchronously.
    STDMETHOD(GetClients)(BSTR strSerialNumber, IKEnum** ppiClients) override;
    STDMETHOD(StartSync)(IKEnum* piClients, VARIANT nFlags) override;
    STDMETHOD(AbortSync)() override;
    STDMETHOD(Clear)() override;

    // CKEventListener: one event of the running client.
    void OnEvent(IKItem* piItem) override;

    // The folding of a client's progress: client nDoneClient of nTotalClient at nDone of
    // nTotal becomes "Done" = nDone * 1000 / nTotal + nDoneClient * 1000 of "Total" =
    // nTotalClient * 1000, nDone first clamped to nTotal and a zero nTotal read as 100;
    // without a positive nTotal and nTotalClient the incoming values stay. Computed in
    // 128 bits and held to the 64-bit range, so that no input overflows.
    struct FoldedProgress {
        LONGLONG nDone;
        LONGLONG nTotal;
    };
    static FoldedProgress FoldProgress(LONGLONG nDone, LONGLONG nTotal, LONGLONG nDoneClient,
                                       LONGLONG nTotalClient);

protected:
    void WorkerProc(LONG param) override;

private:
    // One proxy's IUnknown per registered client sync that could be made ready.
    std::vector<CComPtr<IUnknown>> GetRegisteredClients(const std::wstring& serialNumber);
    void ClearImpl();
    // A new reference to the present client list, or null; safe against ClearImpl.
    CComPtr<IKEnum> CurrentClients();

    void DispatchEventType(LONG nType);
    void DispatchEventError(const CJException& error);
    void DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal, LONGLONG nDoneClient,
                               LONGLONG nTotalClient);

    // The object lock: held for the whole body of the four IKSingleClickSync methods.
    // First in the lock order: m_ClientsLock and the sink list's lock may be taken under
    // it, never the other way round. Neither the worker nor OnEvent takes it.
    CJCOMLock m_Lock;
    // Guards m_piClients only, for the instant of a copy or a swap, so that OnEvent on a
    // delivery thread never uses a list that ClearImpl releases on another thread. A
    // leaf: nothing is called and no other lock is taken while it is held.
    CJCOMLock m_ClientsLock;
    CComPtr<IKEnum> m_piClients;
    // Written by the worker and ClearImpl, read by AbortSync and OnEvent.
    std::atomic<LONG> m_nCurrentClient{0};
    std::atomic<bool> m_bRunning{false};
    CJEvent m_SyncDoneEvent;
    // Written by the worker before it sets m_SyncDoneEvent, read by StartSync after it.
    CJException m_SyncError;
    // Set by StartSync before the worker starts; each worker keeps the value it started
    // with, so that a run being ended never answers for the next one.
    std::atomic<bool> m_bAsynchronous{false};
    std::atomic<bool> m_bAbort{false};
};

// Inline, so that the arithmetic can be checked on its own, outside the module.
inline CKSingleClickSync::FoldedProgress CKSingleClickSync::FoldProgress(LONGLONG nDone,
                                                                         LONGLONG nTotal,
                                                                         LONGLONG nDoneClient,
                                                                         LONGLONG nTotalClient) {
    __extension__ typedef __int128 Wide;
    const auto saturate = [](Wide value) {
        constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
        constexpr LONGLONG kMin = std::numeric_limits<LONGLONG>::min();
        return value > kMax ? kMax : value < kMin ? kMin : static_cast<LONGLONG>(value);
    };
    const FoldedProgress incoming{nDone, nTotal};
    if (nDone > nTotal) nDone = nTotal;
    if (nTotal == 0) nTotal = 100;
    if (nTotal <= 0 || nTotalClient <= 0) return incoming;
    // Inputs times 1000 need at most 74 bits and their sum 75, so no step can overflow;
    // the division truncates toward zero, as the plain 64-bit form did where it worked.
    const Wide done = Wide(nDone) * 1000 / Wide(nTotal) + Wide(nDoneClient) * 1000;
    const Wide total = Wide(nTotalClient) * 1000;
    return FoldedProgress{saturate(done), saturate(total)};
}
