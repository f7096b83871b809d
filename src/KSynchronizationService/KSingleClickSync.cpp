// The single-click sync: the registry of client syncs, the four methods under the object
// lock, the worker that runs the clients one after the other, the handler of the running
// client's events and the folding of client progress.
#include "KSynchronizationService/KSingleClickSync.h"

#include "KSynchronizationService/KServiceBase.h"
#include "common/JCOMUtilities.h"
#include "common/JGUID.h"
#include "common/JLogging.h"
#include "common/JRegistry.h"
#include "common/JVariant.h"

namespace {

// Each subkey name under this key is taken as a class id in text form: GetRegisteredClients parses
// it and creates the object from it.
constexpr wchar_t kClientSyncKey[] = L"HKEY_LOCAL_MACHINE\\Software\\Quarrin\\Corvane\\ClientSync";

// Turns a failed HRESULT into a raised COM error, using pi as the source of the error information.
// Success codes other than S_OK, such as S_FALSE, pass through without a raise.
template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

// Builds the index argument for get_Item as VT_INT; indexes count from 0, as the loop in
// WorkerProc shows.
CComVariant IntValue(LONG n) {
    return CComVariant(static_cast<int>(n), VT_INT);
}

}  // namespace

CKSingleClickSync::CKSingleClickSync() : CJWorkerThreadHost(L"") {}

CKSingleClickSync::~CKSingleClickSync() {
    JTRY {
        // Nothing of its own: the worker is gone since FinalRelease.
    }
    JCATCH_LOG(L"CKSingleClickSync::~CKSingleClickSync")
}

// Creates the completion event once for the object's lifetime, unsignalled, so the first
// synchronous StartSync really waits. An exception here is turned into the returned HRESULT.
HRESULT CKSingleClickSync::FinalConstruct() {
    JTRY {
        m_SyncDoneEvent.Init(false, false, nullptr);
        return S_OK;
    }
    JCATCH_COM(L"CKSingleClickSync::FinalConstruct", IID_IKSingleClickSync)
}

// The order matters: ClearImpl lowers m_bRunning, which the worker tests between clients, so it
// has to come before the stop. The listener side goes last because the worker may still be
// subscribing to clients until it has ended.
void CKSingleClickSync::FinalRelease() {
    JTRY {
        ClearImpl();
        // m_bRunning is false now, so a worker still there ends after its current client.
        StopWorkerThread();
        // No event of a client may arrive once the members start to go.
        CKEventListener::Clear();
    }
    JCATCH_LOG(L"CKSingleClickSync::FinalRelease")
}

STDMETHODIMP CKSingleClickSync::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IKSingleClickSync ? S_OK : S_FALSE;
}

// Returns a counted copy taken under the list lock, so the caller can go on using the list while
// ClearImpl drops the member. The result is null when no list is set.
CComPtr<IKEnum> CKSingleClickSync::CurrentClients() {
    CJLockHolder hold(m_ClientsLock);
    return m_piClients;
}

// Forgets the list and ends the run as far as the flags go, without waiting for the worker. The
// worker holds its own reference to the list and notices m_bRunning being false at its next test.
// Because m_bAbort is lowered here too, m_bRunning is the flag that tells a worker it was cleared.
void CKSingleClickSync::ClearImpl() {
    JTRY {
        m_nCurrentClient = 0;
        CComPtr<IKEnum> piReleased;
        {
            CJLockHolder hold(m_ClientsLock);
            piReleased.Attach(m_piClients.Detach());
        }
        // Released outside the lock: the list's last release may run any code.
        piReleased.Release();
        m_bRunning = false;
        m_bAbort = false;
    }
    JCATCH(L"CKSingleClickSync::ClearImpl")
}

// Creates every registered client, wraps it in a proxy and initialises it through the proxy, so
// that later calls and events go through the proxy too. A client that fails at any of these steps
// is logged and left out, while a failure to read the registry key itself is raised to the caller.
std::vector<CComPtr<IUnknown>> CKSingleClickSync::GetRegisteredClients(
    const std::wstring& serialNumber) {
    JTRY {
        std::vector<CComPtr<IUnknown>> result;
        for (const std::wstring& name : CJRegistry::GetSubKeyNames(kClientSyncKey)) {
            // One try per name keeps a broken registration from costing the others: with three
            // names and a failure in the second, the result holds the first and the third.
            try {
                JTRY {
                    GUID clsid = CJGUID::StringToGUID(name);
                    CComPtr<IUnknown> punkClient =
                        CJCOMUtils::CreateObject(clsid, nullptr, CLSCTX_ALL);
                    CComPtr<IKClientSync> piClient;
                    HRESULT hr = punkClient->QueryInterface(IID_IKClientSync,
                                                            reinterpret_cast<void**>(&piClient));
                    if (FAILED(hr)) JTHROW_HR(hr, L"CKSingleClickSync::GetRegisteredClients");
                    CComPtr<IKClientSyncProxy> piProxy;
                    CJCOMUtils::CreateObject(CLSID_KClientSyncProxy,
                                             L"KSynchronizationServiceLib::KClientSyncProxy",
                                             CLSCTX_ALL)
                        .QueryInterface(&piProxy);
                    Check(CKServiceCalls::Use(piProxy.p)->put_InternalObject(piClient), piProxy.p);
                    CComPtr<IKClientSync> piProxyClient;
                    Check(piProxy->QueryInterface(IID_IKClientSync,
                                                  reinterpret_cast<void**>(&piProxyClient)),
                          piProxy.p);
                    // Whatever Init answers, a client whose call succeeded stays in the list.
                    VARIANT_BOOL bReady = VARIANT_FALSE;
                    Check(CKServiceCalls::Use(piProxyClient.p)
                              ->Init(CComBSTR(serialNumber.c_str()), &bReady),
                          piProxyClient.p);
                    result.push_back(CKServiceCalls::IdentityOf(piProxy));
                }
                JCATCH(L"CKSingleClickSync::GetRegisteredClients")
            } catch (const CJException& e) {
                CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning),
                                     L"Unable to create sync client application \"%s\"\n%s\n",
                                     name.c_str(), e.GetFullText().c_str());
            }
        }
        return result;
    }
    JCATCH(L"CKSingleClickSync::GetRegisteredClients")
}

// The caller's pointer is set to null first and receives the list only after every proxy has been
// added, so a failure halfway never hands out a partial list. A null serial number is treated as
// an empty one, and SysStringLen keeps the full length of a string with embedded nulls.
STDMETHODIMP CKSingleClickSync::GetClients(BSTR strSerialNumber, IKEnum** ppiClients) {
    CJLockHolder hold(m_Lock);
    JTRY {
        if (!ppiClients) _com_issue_error(E_POINTER);
        *ppiClients = nullptr;
        CComPtr<IKEnum> piClients;
        CJCOMUtils::CreateObject(CLSID_KEnum, L"KItemsLib::KEnum", CLSCTX_ALL)
            .QueryInterface(&piClients);
        CKServiceCalls::Use(piClients.p);
        std::wstring serialNumber =
            strSerialNumber ? std::wstring(strSerialNumber, SysStringLen(strSerialNumber)) : L"";
        for (const CComPtr<IUnknown>& punkProxy : GetRegisteredClients(serialNumber))
            Check(piClients->Add(CComVariant(punkProxy.p), CKServiceCalls::Missing()), piClients.p);
        *ppiClients = piClients.Detach();
        return S_OK;
    }
    JCATCH_COM(L"CKSingleClickSync::GetClients", IID_IKSingleClickSync)
}

// Flags that are not an integer count as 0, which means a synchronous run. ClearImpl must precede
// storing the new list, since it would drop it, and m_bRunning must be true before the worker
// starts, or the worker would leave its loop at once and raise Aborted. A null or empty list
// returns S_OK without starting a worker or raising an event.
STDMETHODIMP CKSingleClickSync::StartSync(IKEnum* piClients, VARIANT nFlags) {
    CJLockHolder hold(m_Lock);
    JTRY {
        const LONGLONG nFlagBits = CJVariant::IsInteger(nFlags) ? CJVariant::ToInt(nFlags) : 0;
        m_bAsynchronous = (nFlagBits & EKSingleClickSyncInitFlags_Asynchronous) != 0;
        ClearImpl();
        {
            CJLockHolder holdClients(m_ClientsLock);
            m_piClients = piClients;
        }
        if (!piClients || CKServiceCalls::Count(piClients) <= 0) return S_OK;

        // A run still ending (asynchronous, cut short above) is waited for first.
        StopWorkerThread();
        m_bRunning = true;
        m_bAbort = false;
        StartWorkerThread(0);
        if (m_bAsynchronous) return S_OK;

        m_SyncDoneEvent.WaitForEvent(INFINITE);
        if (!m_SyncError.IsEmpty()) throw CJException(m_SyncError);
        return S_OK;
    }
    JCATCH_COM(L"CKSingleClickSync::StartSync", IID_IKSingleClickSync)
}

STDMETHODIMP CKSingleClickSync::AbortSync() {
    CJLockHolder hold(m_Lock);
    JTRY {
        if (m_bRunning) {
            // Lowered before the client is told to abort: when the client's StartSync returns, the
            // worker tests m_bRunning and must already find it false to raise Aborted and leave
            // its loop.
            m_bRunning = false;
            m_bAbort = true;
            // A local reference keeps the list alive for the lookup; m_nCurrentClient is the
            // position the worker has reached in it.
            CComPtr<IKEnum> piClients = CurrentClients();
            CComVariant element;
            Check(CKServiceCalls::Use(piClients.p)->get_Item(IntValue(m_nCurrentClient), &element),
                  piClients.p);
            CComPtr<IKClientSync> piClient;
            CJVariant::ToCOMObject(element).QueryInterface(&piClient);
            Check(CKServiceCalls::Use(piClient.p)->AbortSync(), piClient.p);
            // Comes after the client's own AbortSync because the worker looks at its stop
            // conditions only between client calls, so it cannot end while a client is still busy.
            // ClearImpl then resets the state with no run using it.
            StopWorkerThread();
        }
        ClearImpl();
        return S_OK;
    }
    JCATCH_COM(L"CKSingleClickSync::AbortSync", IID_IKSingleClickSync)
}

// Does not wait for the worker. A client that is running finishes its StartSync and Clear calls,
// after which the worker sees m_bRunning false and raises Aborted.
STDMETHODIMP CKSingleClickSync::Clear() {
    CJLockHolder hold(m_Lock);
    JTRY {
        ClearImpl();
        return S_OK;
    }
    JCATCH_COM(L"CKSingleClickSync::Clear", IID_IKSingleClickSync)
}

// Runs on the worker thread. The mode is copied into a local at the start because a later
// StartSync rewrites m_bAsynchronous before it waits for this run to end. Failures in the loop are
// caught inside, so the steps at the end that wake a synchronous caller and lower the flags are
// reached after a failed run as well.
void CKSingleClickSync::WorkerProc(LONG) {
    JTRY {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const bool bSynchronous = !m_bAsynchronous;
        if (bSynchronous) m_SyncError.Clear();
        // The run's own reference: the member may be cleared while the run goes on.
        CComPtr<IKEnum> piClients = CurrentClients();
        try {
            JTRY {
                bool bAbortedRaised = false;
                for (LONG i = 0;; ++i) {
                    // The count is read anew on each pass. With three clients the loop handles 0,
                    // 1 and 2 and leaves at 3 before asking for an item.
                    const LONG nCount = CKServiceCalls::Count(piClients);
                    if (i >= nCount) break;
                    // Tested before each client, so a stop takes effect between clients. m_bAbort
                    // is raised by OnEvent when a client reports an error or an abort, which keeps
                    // the remaining clients from starting.
                    if (IsStopRequested() || !m_bRunning || m_bAbort) break;

                    CComVariant element;
                    Check(piClients->get_Item(IntValue(i), &element), piClients.p);
                    CComPtr<IUnknown> punkClient = CJVariant::ToCOMObject(element);
                    CComPtr<IKClientSync> piClient;
                    // The result of the query is not tested here; piClient stays null if the
                    // interface is missing and goes to Use below before StartSync is called on it.
                    if (punkClient)
                        punkClient->QueryInterface(IID_IKClientSync,
                                                   reinterpret_cast<void**>(&piClient));

                    // Subscribed before StartSync so that the client's events reach OnEvent from
                    // the beginning; each client gets a subscription of its own.
                    CKAdviseHolder subscription(CKServiceCalls::IdentityOf(punkClient), this);
                    // Announces the client at zero progress before it has reported anything: for
                    // the second of three clients the arguments are 0, 100, 1, 3.
                    DispatchEventProgress(0, 100, i, nCount);
                    Check(CKServiceCalls::Use(piClient.p)->StartSync(), piClient.p);
                    Check(piClient->Clear(), piClient.p);
                    // True when AbortSync, Clear or FinalRelease lowered the flag while this
                    // client ran. bAbortedRaised then keeps the branch after the loop from raising
                    // Aborted a second time.
                    if (!m_bRunning) {
                        DispatchEventType(EKSingleClickSyncEventType_Aborted);
                        bAbortedRaised = true;
                        subscription.Clear();
                        break;
                    }
                    // Follows i for the benefit of other threads: OnEvent and AbortSync use it to
                    // find the running client. It moves on before the subscription is dropped, so
                    // an event arriving in between is already counted against the next index.
                    ++m_nCurrentClient;
                    subscription.Clear();
                }
                if (!IsStopRequested() && m_bRunning) {
                    // Closing progress names the last client as fully done: with three clients the
                    // arguments are 100, 100, 2, 3. It precedes Completed so listeners see the
                    // full value first.
                    const LONG nCount = CKServiceCalls::Count(piClients);
                    DispatchEventProgress(100, 100, nCount - 1, nCount);
                    DispatchEventType(EKSingleClickSyncEventType_Completed);
                } else if (!m_bRunning && !bAbortedRaised) {
                    // Aborted or cleared while no client ran (before the first, between
                    // two, after the last): the run still ends with its Aborted.
                    DispatchEventType(EKSingleClickSyncEventType_Aborted);
                }
            }
            JCATCH(L"CKSingleClickSync::WorkerProc")
        } catch (const CJException& e) {
            // A failure to report the failure is logged; the run still ends below, and a
            // synchronous caller receives the first failure.
            JTRY {
                ClearImpl();
                if (bSynchronous) m_SyncError.AppendEntries(e);
                DispatchEventError(e);
            }
            JCATCH_LOG(L"CKSingleClickSync::WorkerProc")
        }
        // Released once per synchronous run, after its last event and its error.
        if (bSynchronous) m_SyncDoneEvent.Set();
        m_bRunning = false;
        m_bAbort = false;
    }
    JCATCH_LOG(L"CKSingleClickSync::WorkerProc")
}

// Translates a client's event into this object's own event and then passes the original item on,
// so listeners receive both, the translated one first. Items without a type property in the client
// namespace are dropped. An exception on the way is logged and skips the forwarding.
void CKSingleClickSync::OnEvent(IKItem* piItem) {
    JTRY {
        if (!piItem) return;
        if (!CKServiceCalls::HasProperty(piItem, CLIENTSYNC_EVENT_PROPERTY_TYPE,
                                         CLIENTSYNC_EVENT_NS))
            return;
        const LONG nType = static_cast<LONG>(CJVariant::ToInt(CKServiceCalls::GetProperty(
            piItem, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS)));
        switch (nType) {
            case EKClientSyncEventType_Progress: {
                CComPtr<IKEnum> piClients = CurrentClients();
                // Read once, so the validity test and the reported position use the same index
                // even if the worker moves on meanwhile.
                const LONG nCurrent = m_nCurrentClient;
                // Fails for a released list or an index past its end (a late event after the
                // last client): then nothing is raised and the item is not passed on.
                CComVariant element;
                // The element itself is not used; fetching it only proves that the index still
                // lies within the list.
                Check(CKServiceCalls::Use(piClients.p)->get_Item(IntValue(nCurrent), &element),
                      piClients.p);
                const LONG nCount = CKServiceCalls::Count(piClients);
                DispatchEventProgress(
                    CJVariant::ToInt(CKServiceCalls::GetProperty(
                        piItem, CLIENTSYNC_EVENT_PROPERTY_DONE, CLIENTSYNC_EVENT_NS)),
                    CJVariant::ToInt(CKServiceCalls::GetProperty(
                        piItem, CLIENTSYNC_EVENT_PROPERTY_TOTAL, CLIENTSYNC_EVENT_NS)),
                    nCurrent, nCount);
                break;
            }
            // Rebuilds the error chain from the XML text the client sent and raises it as this
            // object's error event. m_bAbort leaves the current client alone and stops the worker
            // before the next one.
            case EKClientSyncEventType_Error: {
                CJException chain;
                chain.FromXML(CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                    piItem, CLIENTSYNC_EVENT_PROPERTY_ERRORXML, CLIENTSYNC_EVENT_NS)));
                DispatchEventError(chain);
                m_bAbort = true;
                break;
            }
            // The client ended itself, so the whole run is reported as aborted and no further
            // client starts; m_bRunning is left as it is.
            case EKClientSyncEventType_Aborted:
                DispatchEventType(EKSingleClickSyncEventType_Aborted);
                m_bAbort = true;
                break;
            // Other event types have no counterpart here and are only forwarded.
            default:
                break;
        }
        DispatchEvent(CComPtr<IKItem>(piItem));
    }
    JCATCH_LOG(L"CKSingleClickSync::OnEvent")
}

// Used for the events that carry nothing but their type, Completed and Aborted. A failure is
// raised to the caller; in the worker's loop it is then handled like a failed client.
void CKSingleClickSync::DispatchEventType(LONG nType) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_TYPE,
                                    SINGLECLICKSYNC_EVENT_NS,
                                    CComVariant(static_cast<int>(nType), VT_I4));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKSingleClickSync::DispatchEventType")
}

// Sends the error as XML text, the same form in which OnEvent receives client errors, so a
// listener can rebuild the whole chain from one string property.
void CKSingleClickSync::DispatchEventError(const CJException& error) {
    JTRY {
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(
            piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_TYPE, SINGLECLICKSYNC_EVENT_NS,
            CComVariant(static_cast<int>(EKSingleClickSyncEventType_Error), VT_I4));
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML,
                                    SINGLECLICKSYNC_EVENT_NS, CComVariant(error.ToXML().c_str()));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKSingleClickSync::DispatchEventError")
}

// Done and total are folded over all clients by FoldProgress, while the two client properties
// carry the arguments unchanged. A call with 50, 100, 1, 3 therefore reports client values 1 and 3
// next to the folded pair; nDoneClient is the zero-based index of the running client, which equals
// the number of clients before it.
void CKSingleClickSync::DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal, LONGLONG nDoneClient,
                                              LONGLONG nTotalClient) {
    JTRY {
        const FoldedProgress folded = FoldProgress(nDone, nTotal, nDoneClient, nTotalClient);
        CComPtr<IKItem> piEvent = CKServiceCalls::NewItem();
        CKServiceCalls::PutProperty(
            piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_TYPE, SINGLECLICKSYNC_EVENT_NS,
            CComVariant(static_cast<int>(EKSingleClickSyncEventType_Progress), VT_I4));
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_DONE,
                                    SINGLECLICKSYNC_EVENT_NS, CComVariant(folded.nDone));
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL,
                                    SINGLECLICKSYNC_EVENT_NS, CComVariant(folded.nTotal));
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT,
                                    SINGLECLICKSYNC_EVENT_NS, CComVariant(nDoneClient));
        CKServiceCalls::PutProperty(piEvent, SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT,
                                    SINGLECLICKSYNC_EVENT_NS, CComVariant(nTotalClient));
        DispatchEvent(piEvent);
    }
    JCATCH(L"CKSingleClickSync::DispatchEventProgress")
}
