// The dispatcher's COM face: it checks the arguments, takes the sink's IKEventSink and
// hands everything to its queue, which does the delivering.
#include "EventDispatcher.h"

#include "ComBoundary.h"

namespace kevent {

HRESULT CEventDispatcher::FinalConstruct() {
    return ComBoundary([&] {
        m_pQueue = CEventQueue::Create();
        return S_OK;
    });
}

void CEventDispatcher::FinalRelease() {
    if (m_pQueue) m_pQueue->Close();
    m_pQueue.reset();
}

STDMETHODIMP CEventDispatcher::AddListener(IUnknown* punkSink, LONG nCookie) {
    return ComBoundary([&] {
        if (punkSink == nullptr) return E_POINTER;
        CComPtr<IKEventSink> sink;
        HRESULT hr = punkSink->QueryInterface(&sink);
        if (FAILED(hr)) return hr;
        m_pQueue->Add(nCookie, sink);
        return S_OK;
    });
}

STDMETHODIMP CEventDispatcher::RemoveListener(LONG nCookie) {
    return ComBoundary([&] {
        m_pQueue->Remove(nCookie);
        return S_OK;
    });
}

STDMETHODIMP CEventDispatcher::DispatchEvent(VARIANT vEvent) {
    return ComBoundary([&] { return m_pQueue->Post(vEvent); });
}

OBJECT_ENTRY_AUTO(CLSID__KEventDispatcher, CEventDispatcher)

}  // namespace kevent
