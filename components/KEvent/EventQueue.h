// One dispatcher's sinks and pending events. Post queues an event for the sinks
// registered at that moment and returns at once; a thread of the queue's own delivers
// the events one at a time, in the order posted, calling each sink's IDispatch::Invoke
// (dispatch id 1, the event as the one argument). A sink removed before its turn gets
// nothing more. The thread starts with the first event, stays a while when the queue
// runs dry and ends when idle or after Close.
//
// Close (the dispatcher's last release) never waits for the thread: the events already
// posted are still delivered, in order, to the sinks registered then, and the sinks are
// released after the last of them. Every member may be called from any thread, also from
// inside a delivery; no lock is held while a sink or an event item is called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "atl/Base.h"
#include "platform/ComBase.h"

namespace kevent {

class CEventQueue : public std::enable_shared_from_this<CEventQueue> {
public:
    // Throws std::bad_alloc.
    static std::shared_ptr<CEventQueue> Create();

    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Registers pSink under nCookie, replacing a sink registered under it before; it
    // receives the events posted from now on. Throws std::bad_alloc.
    void Add(LONG nCookie, IDispatch* pSink);
    // The sink under nCookie receives nothing more; an unknown cookie changes nothing.
    void Remove(LONG nCookie);
    // Queues a copy of vEvent (its own references) for the sinks registered now. Fails
    // when the copy cannot be made or no thread can be started; nothing is queued then.
    HRESULT Post(const VARIANT& vEvent);
    // No more Add or Post; see above.
    void Close();
    // At process exit: the thread drops the events not yet delivered and ends after the
    // delivery under way; the sinks stay with the queue unless it was closed.
    void Stop();

private:
    struct Sink {
        CComPtr<IDispatch> p;
    };
    using SinkRef = std::shared_ptr<Sink>;
    struct Pending {
        CComVariant event;
        uint64_t stamp = 0;  // the sinks of registrations numbered below it receive it
    };

    CEventQueue() = default;
    void Run();

    // Guards every member below. Never held while a sink or an event item is called (the
    // sinks are held through shared pointers so that copying one calls nothing). Taken
    // before the module's thread-set lock, never after it.
    std::mutex m_lock;
    std::condition_variable m_wake;            // a new event, Close or Stop
    std::map<uint64_t, SinkRef> m_sinks;       // by registration number: registration order
    std::map<LONG, uint64_t> m_registrations;  // cookie -> registration number
    uint64_t m_nextRegistration = 1;
    std::deque<Pending> m_pending;
    bool m_threadRunning = false;
    bool m_closed = false;
    bool m_stopping = false;
};

}  // namespace kevent
