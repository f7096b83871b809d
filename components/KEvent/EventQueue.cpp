// The delivery queue behind a dispatcher. Registrations are numbered in the order they
// are made, and each event carries the number the next registration would get: the
// event belongs to the registrations numbered below it that still exist when its turn
// comes. So an event reaches the sinks registered when it was posted, minus those removed
// since, without copying the sink list per event. The delivery thread looks the next
// sink up under the lock for every call, which is what makes a removal effective for
// every call not yet begun.
#include "EventQueue.h"

#include <chrono>
#include <utility>

#include "DeliveryThreads.h"
#include "KEventLib.h"
#include "platform/Com.h"

namespace kevent {
namespace {

// How long a delivery thread waits for more events before it ends: long enough that a
// steady trickle of events keeps one thread, short enough not to hoard idle threads.
constexpr std::chrono::seconds kIdleTime{2};

void Deliver(IDispatch* pSink, const VARIANT& vEvent) {
    // Each sink gets a copy of its own, so that one sink cannot spoil the event for the next.
    CComVariant arg;
    if (FAILED(arg.Copy(&vEvent))) return;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    EXCEPINFO error{};
    // A sink's failure is the sink's own business: the others still get the event.
    pSink->Invoke(DISPID_IKEventSink_OnEvent, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                  &params, nullptr, &error, nullptr);
    ::SysFreeString(error.bstrSource);
    ::SysFreeString(error.bstrDescription);
    ::SysFreeString(error.bstrHelpFile);
}

}  // namespace

std::shared_ptr<CEventQueue> CEventQueue::Create() {
    return std::shared_ptr<CEventQueue>(new CEventQueue);
}

void CEventQueue::Add(LONG nCookie, IDispatch* pSink) {
    auto sink = std::make_shared<Sink>();
    sink->p = pSink;
    SinkRef replaced;  // released after the lock
    std::lock_guard guard(m_lock);
    auto [registration, inserted] = m_registrations.try_emplace(nCookie, 0);
    try {
        m_sinks.emplace(m_nextRegistration, std::move(sink));
    } catch (...) {
        if (inserted) m_registrations.erase(registration);
        throw;
    }
    if (!inserted) {
        auto old = m_sinks.find(registration->second);
        replaced = std::move(old->second);
        m_sinks.erase(old);
    }
    registration->second = m_nextRegistration++;
}

void CEventQueue::Remove(LONG nCookie) {
    SinkRef removed;  // released after the lock
    std::lock_guard guard(m_lock);
    auto registration = m_registrations.find(nCookie);
    if (registration == m_registrations.end()) return;
    auto sink = m_sinks.find(registration->second);
    removed = std::move(sink->second);
    m_sinks.erase(sink);
    m_registrations.erase(registration);
}

HRESULT CEventQueue::Post(const VARIANT& vEvent) {
    // Both released after the lock: the copy when nobody is there to receive it, and the
    // queued event again when no thread can deliver it.
    Pending event;
    Pending unsent;
    HRESULT hr = ::VariantCopyInd(&event.event, &vEvent);
    if (FAILED(hr)) return hr;
    std::lock_guard guard(m_lock);
    if (m_closed) return E_UNEXPECTED;
    if (m_sinks.empty()) return S_OK;
    event.stamp = m_nextRegistration;
    m_pending.push_back(std::move(event));
    if (m_threadRunning) {
        m_wake.notify_one();
        return S_OK;
    }
    try {
        StartDeliveryThread([self = shared_from_this()] { self->Run(); },
                            [weak = weak_from_this()] {
                                if (auto self = weak.lock()) self->Stop();
                            });
    } catch (...) {
        unsent = std::move(m_pending.back());
        m_pending.pop_back();
        return E_OUTOFMEMORY;
    }
    m_threadRunning = true;
    return S_OK;
}

void CEventQueue::Close() {
    std::map<uint64_t, SinkRef> released;  // after the lock
    std::lock_guard guard(m_lock);
    m_closed = true;
    m_registrations.clear();
    if (m_threadRunning)
        m_wake.notify_one();  // the thread delivers what is queued, then lets the sinks go
    else
        released.swap(m_sinks);
}

void CEventQueue::Stop() {
    std::lock_guard guard(m_lock);
    m_stopping = true;
    m_wake.notify_one();
}

void CEventQueue::Run() {
    // Sinks may use COM from inside a delivery.
    HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::map<uint64_t, SinkRef> released;
    std::deque<Pending> dropped;
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            if (m_stopping) {
                dropped.swap(m_pending);
                break;
            }
            if (m_pending.empty()) {
                if (m_closed) break;
                if (!m_wake.wait_for(lock, kIdleTime, [this] {
                        return !m_pending.empty() || m_closed || m_stopping;
                    }))
                    break;
                continue;
            }
            Pending event = std::move(m_pending.front());
            m_pending.pop_front();
            uint64_t last = 0;
            for (auto it = m_sinks.upper_bound(last);
                 it != m_sinks.end() && it->first < event.stamp && !m_stopping;
                 it = m_sinks.upper_bound(last)) {
                last = it->first;
                SinkRef sink = it->second;
                lock.unlock();
                Deliver(sink->p, event.event);
                sink.reset();  // may be the last reference, if the sink was removed meanwhile
                lock.lock();
            }
            lock.unlock();
            event.event.Clear();
            lock.lock();
        }
        // Decided under the lock, so that a Post from now on starts a new thread.
        m_threadRunning = false;
        if (m_closed) released.swap(m_sinks);
    }
    dropped.clear();
    released.clear();
    if (SUCCEEDED(hrCom)) ::CoUninitialize();
}

}  // namespace kevent
