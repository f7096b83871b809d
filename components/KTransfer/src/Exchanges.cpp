// The active routine on the event thread. An exchange raises, in this order: progress
// with "StartSend", for each item either "item sent" (with the status the device met)
// or "item deleted", with progress after each; then, when receiving is allowed, every
// item the client has not seen as "item received" and the device's own deletions as
// "item deleted"; and one end event. Scripted events and ends are looked at before each
// item event and once more before the end.
#include "Exchanges.h"

#include "ItemAccess.h"
#include "KEventLib.h"
#include "KNamespaces.h"
#include "KTransferTestControl.h"
#include "TransferError.h"
#include "TransferEvents.h"

namespace ktransfer {

namespace {

constexpr wchar_t kSendFunction[] = L"CKTransfer::Send";

// Keeps the device busy from the moment a job is posted until it ran or was dropped.
class WorkTicket {
public:
    // BeginWork and EndWork pair up through this object's lifetime, so a job dropped unrun
    // balances the count just as one that ran.
    explicit WorkTicket(std::shared_ptr<CKDevice> device) : m_device(std::move(device)) {
        m_device->BeginWork();
    }
    ~WorkTicket() { m_device->EndWork(); }
    WorkTicket(const WorkTicket&) = delete;
    WorkTicket& operator=(const WorkTicket&) = delete;

private:
    std::shared_ptr<CKDevice> m_device;
};

}  // namespace

CKExchanges::CKExchanges(std::shared_ptr<CKDevice> device, CKEventSinkSource* pSinks)
    : m_device(std::move(device)), m_pSinks(pSinks) {}

CKExchanges::~CKExchanges() = default;

// The caller holds m_mutex. The event thread starts with the first job, so a transfer that never
// posts has none. Throws once Shutdown has begun, so callers that must not fail then check
// m_bShutdown first.
void CKExchanges::PostLocked(std::function<void()> job) {
    if (m_bShutdown) Fail(E_UNEXPECTED, L"The transfer is being released.");
    if (!m_thread) m_thread = CKEventThread::Create();
    // Made before Post, so the device is already busy while the job waits in the queue. It is
    // shared because std::function needs a copyable callable; the last copy of the job to go ends
    // the work.
    auto ticket = std::make_shared<WorkTicket>(m_device);
    m_thread->Post([job = std::move(job), ticket] { job(); });
}

// Starts a new exchange, or supplies the second half of the newest one when its script asks for a
// resend that has not arrived. A resend keeps the script, client and receive setting of the first
// Send; its own clientId is not used.
void CKExchanges::Send(std::vector<CComPtr<IKItem>> items, const std::wstring& clientId) {
    std::unique_lock lock(m_mutex);
    std::shared_ptr<Exchange> ex;
    bool bResend = false;
    if (!m_active.empty() && m_active.back()->script.resend && !m_active.back()->bResendArrived) {
        ex = m_active.back();
        ex->bResendArrived = true;
        bResend = true;
    } else {
        ex = std::make_shared<Exchange>();
        ex->script = m_device->TakeScript();
        ex->clientId = clientId;
        // Copied here, so a later SetAllowReceive affects only exchanges started after it.
        ex->bAllowReceive = m_bAllowReceive;
        m_active.push_back(ex);
    }
    // The job holds both this object and the exchange, because End takes the exchange out of
    // m_active while RunSend is still using it.
    PostLocked([self = shared_from_this(), ex, items = std::move(items), bResend] {
        self->RunSend(*ex, items, bResend);
    });
    // The first Send of a resend script does not wait, since the exchange normally ends only after
    // the second one, which the caller could not make while blocked here. The wait gives up
    // m_mutex, which the job needs, and Shutdown also wakes it.
    if (ex->script.endMode == EKTransferEndMode_BeforeSendReturns &&
        (bResend || !ex->script.resend))
        m_endRaised.wait(lock, [&] { return ex->bEndRaised || m_bShutdown; });
}

bool CKExchanges::NeedsResend() {
    std::lock_guard lock(m_mutex);
    return !m_active.empty() && m_active.back()->script.resend && !m_active.back()->bResendArrived;
}

// With no exchange active, an aborted event is raised only if bEndWhenIdle is set. Otherwise each
// active exchange is flagged once, and a repeated Abort posts nothing more.
void CKExchanges::Abort(bool bEndWhenIdle) {
    std::lock_guard lock(m_mutex);
    if (m_active.empty() && bEndWhenIdle) {
        PostLocked([self = shared_from_this()] {
            self->Raise(MakeEvent(self->m_device->Maker(), TRANSFER_EVENT_TYPE_ABORTED));
        });
        return;
    }
    for (const std::shared_ptr<Exchange>& ex : m_active) {
        if (ex->bAbortRequested) continue;
        ex->bAbortRequested = true;
        // An exchange waiting for its resend has no job to notice the abort.
        PostLocked([self = shared_from_this(), ex] {
            // A running exchange sees the flag at its next Checkpoint and ends there. This job,
            // queued behind it, then finds bEnded set and does nothing, so there is no second
            // aborted event.
            if (self->AbortRequested(*ex)) self->End(*ex, TRANSFER_EVENT_TYPE_ABORTED, L"");
        });
    }
}

void CKExchanges::SetAllowReceive(bool bAllow) {
    std::lock_guard lock(m_mutex);
    m_bAllowReceive = bAllow;
}

void CKExchanges::RaiseHeldEnd(CComPtr<IKItem> event) {
    std::lock_guard lock(m_mutex);
    // Tested first because PostLocked would throw after Shutdown; a held end that comes too late
    // is silently dropped.
    if (m_bShutdown) return;
    PostLocked([self = shared_from_this(), event] { self->Raise(event); });
}

void CKExchanges::Shutdown() {
    std::shared_ptr<CKEventThread> thread;
    {
        std::lock_guard lock(m_mutex);
        m_bShutdown = true;
        m_pSinks = nullptr;
        thread = m_thread;
    }
    m_endRaised.notify_all();
    // Called without m_mutex: from another thread it joins the event thread, whose current job may
    // need that mutex to finish.
    if (thread) thread->Shutdown();
}

// Calls the subscribers on the event thread without holding m_mutex, so they may call back into
// the transfer. False means the transfer is shut down or the thread orphaned, and the caller must
// stop raising events.
bool CKExchanges::Raise(IKItem* piEvent) {
    CKEventSinkSource* pSinks;
    {
        std::lock_guard lock(m_mutex);
        pSinks = m_pSinks;
    }
    if (pSinks == nullptr) return false;
    bool bGoOn = true;
    {
        // The references live only in this inner block, so they are released before Orphaned() is
        // asked again below.
        std::vector<CComPtr<IUnknown>> sinks = pSinks->CopyEventSinks();
        for (CComPtr<IUnknown>& sink : sinks) {
            CComVariant argument(static_cast<IUnknown*>(piEvent));
            DISPPARAMS params{&argument, nullptr, 1, 0};
            // A subscriber's failure is its own; the others still get the event.
            static_cast<IKEventSink*>(sink.p)->Invoke(DISPID_IKEventSink_OnEvent, IID_NULL, 0,
                                                      DISPATCH_METHOD, &params, nullptr, nullptr,
                                                      nullptr);
            if (m_thread->Orphaned()) {
                bGoOn = false;
                break;
            }
        }
    }
    // Releasing the sinks may have released the transfer too.
    if (!bGoOn || m_thread->Orphaned()) return false;
    std::lock_guard lock(m_mutex);
    return !m_bShutdown;
}

bool CKExchanges::AbortRequested(Exchange& ex) {
    std::lock_guard lock(m_mutex);
    return ex.bAbortRequested && !ex.bEnded;
}

// The first call to get here decides how the exchange ends; later ones see bEnded and raise
// nothing. Returns false when the caller must stop because of a shutdown.
bool CKExchanges::End(Exchange& ex, LONG endType, const std::wstring& errorXml) {
    {
        std::lock_guard lock(m_mutex);
        if (ex.bEnded) return true;
        ex.bEnded = true;
        std::erase_if(m_active, [&](const std::shared_ptr<Exchange>& p) { return p.get() == &ex; });
    }
    auto make = [&] {
        if (endType == TRANSFER_EVENT_TYPE_ERROR)
            return MakeErrorEvent(m_device->Maker(),
                                  errorXml.empty()
                                      ? ErrorXml(L"The device ended the exchange with an error.",
                                                 E_FAIL, kSendFunction)
                                      : errorXml);
        return MakeEvent(m_device->Maker(), endType);
    };
    // A Send that waits for the end event returns once it was raised.
    auto raised = [&](bool bGoOn) {
        {
            std::lock_guard lock(m_mutex);
            ex.bEndRaised = true;
        }
        m_endRaised.notify_all();
        return bGoOn;
    };
    if (ex.script.endMode == EKTransferEndMode_HoldBack) {
        // The device keeps only a weak reference, so an end held back does not keep this object
        // alive. The event is built now but raised later through RaiseHeldEnd.
        std::weak_ptr<CKExchanges> weak = weak_from_this();
        CComPtr<IKItem> event = make();
        m_device->HoldEnd([weak, event] {
            if (auto self = weak.lock()) self->RaiseHeldEnd(event);
        });
        // Counts as raised although subscribers have not seen it yet.
        return raised(true);
    }
    if (!Raise(make())) return raised(false);
    if (ex.script.endMode == EKTransferEndMode_Double) return raised(Raise(make()));
    return raised(true);
}

// Raises the scripted events that are due, then looks for an abort, then for a scripted end; false
// means the exchange is over or must stop. An entry set for 2 items fires once nItemEvents is 2,
// so before the third item event. With bFinal everything left is due, even an entry set for 5 in
// an exchange of 3.
bool CKExchanges::Checkpoint(Exchange& ex, bool bFinal) {
    for (;;) {
        LONG eventType = 0;
        {
            std::lock_guard lock(m_mutex);
            auto& events = ex.script.events;
            auto due = std::find_if(events.begin(), events.end(), [&](const auto& e) {
                return bFinal || e.first <= ex.nItemEvents;
            });
            if (due == events.end()) break;
            eventType = due->second;
            // Erased before it is raised, so each scripted event comes once. The search starts
            // afresh every round because the lock is released during Raise.
            events.erase(due);
        }
        if (!Raise(MakeEvent(m_device->Maker(), eventType))) return false;
    }
    if (AbortRequested(ex)) {
        End(ex, TRANSFER_EVENT_TYPE_ABORTED, L"");
        return false;
    }
    for (const ExchangeScript::ScriptedEnd& end : ex.script.ends) {
        if (bFinal || end.afterItems <= ex.nItemEvents) {
            End(ex, end.endType, end.errorXml);
            return false;
        }
    }
    return true;
}

// A scripted error leaves the device untouched. Any other scripted status only replaces the
// reported one after the item was really applied, and a real failure of ApplyItem wins over it.
void CKExchanges::SendItem(Exchange& ex, IKItem* piItem, LONG& status, std::wstring& errorXml) {
    LONG scripted = 0;
    bool bScripted = m_device->NextScriptedStatus(scripted);
    if (bScripted && scripted == ITEM_STATUS_ERROR) {
        status = ITEM_STATUS_ERROR;
        errorXml = ErrorXml(L"The device could not store the item.", E_FAIL, kSendFunction);
        return;
    }
    try {
        status = m_device->ApplyItem(piItem, ex.clientId);
    } catch (const CKTransferError& e) {
        status = ITEM_STATUS_ERROR;
        errorXml = ErrorXml(e.Message(), e.Result(), kSendFunction);
        return;
    }
    if (bScripted) status = scripted;
}

// Turns an exception into an error end. The event thread swallows whatever a job throws, so
// without this the exchange would stay active and a Send waiting for its end would not return.
void CKExchanges::RunSend(Exchange& ex, const std::vector<CComPtr<IKItem>>& items, bool bResend) {
    std::wstring failure;
    try {
        RunExchange(ex, items, bResend);
        return;
    } catch (const CKTransferError& e) {
        failure = ErrorXml(e.Message(), e.Result(), kSendFunction);
    } catch (const std::exception&) {
        failure = ErrorXml(L"The device failed unexpectedly.", E_UNEXPECTED, kSendFunction);
    }
    End(ex, TRANSFER_EVENT_TYPE_ERROR, failure);
}

void CKExchanges::RunExchange(Exchange& ex, const std::vector<CComPtr<IKItem>>& items,
                              bool bResend) {
    {
        std::lock_guard lock(m_mutex);
        // The exchange may have ended, by an abort or a scripted end, while this job was still
        // queued.
        if (ex.bEnded) return;
    }
    if (AbortRequested(ex)) {
        End(ex, TRANSFER_EVENT_TYPE_ABORTED, L"");
        return;
    }
    const LONG total = static_cast<LONG>(items.size());
    // bStartSendRaised is kept in the exchange, so a resend's opening progress does not announce
    // the start again.
    if (!Raise(MakeProgressEvent(m_device->Maker(), 0, total, !ex.bStartSendRaised))) return;
    ex.bStartSendRaised = true;
    for (LONG i = 0; i < total; ++i) {
        if (!Checkpoint(ex, false)) return;
        IKItem* piItem = items[static_cast<size_t>(i)];
        CComPtr<IKItem> event;
        if (GetBoolProperty(piItem, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS)) {
            LONG mode = GetLongProperty(piItem, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS,
                                        EKTransferDeleteMode_Hard);
            try {
                m_device->DeleteItem(ItemGuid(piItem), mode, ex.clientId);
                event = MakeItemEvent(m_device->Maker(), TRANSFER_EVENT_TYPE_ITEMDELETED, piItem, 0,
                                      L"");
            } catch (const CKTransferError& e) {
                // A failed deletion is reported as an item sent with error status, and the loop
                // goes on with the next item.
                event = MakeItemEvent(m_device->Maker(), TRANSFER_EVENT_TYPE_ITEMSENT, piItem,
                                      ITEM_STATUS_ERROR,
                                      ErrorXml(e.Message(), e.Result(), kSendFunction));
            }
        } else {
            LONG status = 0;
            std::wstring errorXml;
            SendItem(ex, piItem, status, errorXml);
            event = MakeItemEvent(m_device->Maker(), TRANSFER_EVENT_TYPE_ITEMSENT, piItem, status,
                                  errorXml);
        }
        if (!Raise(event)) return;
        // Counts sent, deleted and received items alike, across both Sends of a resend; progress
        // events do not count. Checkpoint compares the script against this number.
        ++ex.nItemEvents;
        if (!Raise(MakeProgressEvent(m_device->Maker(), i + 1, total, false))) return;
    }
    // The exchange goes on with the second Send.
    if (ex.script.resend && !bResend) return;

    bool bReceived = false;
    CKDevice::Changes changes;
    if (ex.bAllowReceive) {
        // Read after the client's items were applied. The list and its mark are fetched together,
        // once for the whole receiving part.
        changes = m_device->ChangesFor(ex.clientId);
        for (const DeviceRecord& record : changes.changed) {
            if (!Checkpoint(ex, false)) return;
            CComPtr<IKItem> item = m_device->ToItem(record, true);
            CComPtr<IKItem> event =
                MakeItemEvent(m_device->Maker(), TRANSFER_EVENT_TYPE_ITEMRECEIVED, item, 0, L"");
            if (!Raise(event)) return;
            ++ex.nItemEvents;
            // The receiver writes what became of the item into the event.
            if (HasProperty(event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS))
                m_device->RecordReceiveStatus(
                    ex.clientId, record.guid,
                    GetLongProperty(event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS,
                                    0));
        }
        for (const DeviceRecord& record : changes.removed) {
            if (!Checkpoint(ex, false)) return;
            // A deletion has no content to send, so the item carries just its GUID, both as the
            // item's own and as a metadata property.
            CComPtr<IKItem> item = m_device->Maker().NewItem();
            Check(item->put_GUID(CComBSTR(record.guid.c_str())), L"The GUID could not be written.");
            PutProperty(item, METADATA_PROPERTY_GUID, METADATA_NS,
                        CComVariant(record.guid.c_str()));
            if (!Raise(MakeItemEvent(m_device->Maker(), TRANSFER_EVENT_TYPE_ITEMDELETED, item, 0,
                                     L"")))
                return;
            ++ex.nItemEvents;
        }
        bReceived = true;
    }
    // A scripted end or an abort found here takes the place of the completed event and skips
    // CompleteExchange, so the client's mark is not moved by an exchange that did not complete.
    if (!Checkpoint(ex, true)) return;
    if (bReceived) m_device->CompleteExchange(ex.clientId, changes.mark);
    End(ex, TRANSFER_EVENT_TYPE_COMPLETED, L"");
}

}  // namespace ktransfer
