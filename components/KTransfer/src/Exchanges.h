// The active routine of one transfer object: each Send that opens an exchange queues it
// on the transfer's event thread, where the device applies the items, sends back what
// changed, and raises the events of the exchange one at a time, in order, ending with
// exactly one of completed, error or aborted (unless the test control held it back or
// doubled it). A scripted resend keeps the exchange open for the second Send.
//
// Free-threaded; Abort, NeedsResend and SetAllowReceive may be called from inside a
// subscriber's handler on the event thread. No lock of this class is held while a
// subscriber is called.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"
#include "EventThread.h"

namespace ktransfer {

// Who the events go to: the transfer's connection point.
class CKEventSinkSource {
public:
    // The connected IKEventSink sinks, each counted.
    virtual std::vector<CComPtr<IUnknown>> CopyEventSinks() = 0;

protected:
    ~CKEventSinkSource() = default;
};

class CKExchanges : public std::enable_shared_from_this<CKExchanges> {
public:
    CKExchanges(std::shared_ptr<CKDevice> device, CKEventSinkSource* pSinks);
    ~CKExchanges();
    CKExchanges(const CKExchanges&) = delete;
    CKExchanges& operator=(const CKExchanges&) = delete;

    // Takes the (copied) items and returns at once (with the end mode
    // EKTransferEndMode_BeforeSendReturns only after the exchange's end event).
    void Send(std::vector<CComPtr<IKItem>> items, const std::wstring& clientId);
    // Whether the last exchange waits for its items once more.
    bool NeedsResend();
    // Every exchange not ended yet ends with one aborted event. With none open and
    // bEndWhenIdle (a passive transfer, whose calls are exchanges that end as they
    // return), one aborted event follows all the same: the caller learns of its abort.
    void Abort(bool bEndWhenIdle);
    void SetAllowReceive(bool bAllow);
    // Raises an end event that was held back.
    void RaiseHeldEnd(CComPtr<IKItem> event);
    // Before the sink source goes away: no subscriber is called after this returns
    // (called on the event thread itself, none after the running call returns).
    void Shutdown();

private:
    struct Exchange {
        ExchangeScript script;
        std::wstring clientId;
        bool bAllowReceive = false;
        // Guarded by m_mutex:
        bool bResendArrived = false;
        bool bAbortRequested = false;
        bool bEnded = false;
        bool bEndRaised = false;  // the end event was raised (or held back)
        // Touched on the event thread only:
        bool bStartSendRaised = false;
        LONG nItemEvents = 0;
    };

    // Posts a job that counts as work of the device; under m_mutex.
    void PostLocked(std::function<void()> job);
    void RunSend(Exchange& ex, const std::vector<CComPtr<IKItem>>& items, bool bResend);
    void RunExchange(Exchange& ex, const std::vector<CComPtr<IKItem>>& items, bool bResend);
    // False when the event thread is orphaned: the job must stop at once.
    bool Raise(IKItem* piEvent);
    // Raises the scripted events due at this point and ends the exchange when it is
    // aborted or a scripted end is due; false when the job must stop.
    bool Checkpoint(Exchange& ex, bool bFinal);
    bool End(Exchange& ex, LONG endType, const std::wstring& errorXml);
    bool AbortRequested(Exchange& ex);
    void SendItem(Exchange& ex, IKItem* piItem, LONG& status, std::wstring& errorXml);

    const std::shared_ptr<CKDevice> m_device;

    // Guards everything below and the Exchange fields marked so. Taken before the event
    // thread's lock and the device's lock, never while a subscriber is called.
    std::mutex m_mutex;
    // Signalled when an exchange's end event was raised, and at shutdown.
    std::condition_variable m_endRaised;
    CKEventSinkSource* m_pSinks;  // null once shut down
    std::shared_ptr<CKEventThread> m_thread;
    std::vector<std::shared_ptr<Exchange>> m_active;  // not ended, oldest first
    bool m_bAllowReceive = false;
    bool m_bShutdown = false;
};

}  // namespace ktransfer
