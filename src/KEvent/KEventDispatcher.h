// CKEventDispatcher<T>: mixed into every COM class T that raises events. It makes T a
// connection-point container with one connection point, for IKEventSink, and gives T one
// external event dispatcher (KEventLib's _KEventDispatcher), created on first use and
// kept until T is destroyed. Every advise and unadvise on the connection point is
// mirrored into that dispatcher under the same cookie (the 1-based slot number, reused
// once freed), and DispatchEvent hands an event item to it: the dispatcher calls the
// sinks on a thread of its own, the raising thread never does.
//
// T derives from CComObjectRootEx<CComMultiThreadModel> (its critical section guards the
// sink array) and from CComCoClass, names itself with DECLARE_CLASS_NAME(T) (the error
// chain's entries read "CKEventDispatcher<class T>::DispatchEvent"), answers
// IConnectionPointContainer in its COM map and lists CONNECTION_POINT_ENTRY(IID_IKEventSink)
// as the only entry of its connection-point map.
//
// Every member may be called from any thread, several at once. DispatchEvent and
// GetEventDispatcher raise a CJException; Advise and Unadvise answer with an HRESULT: a
// connection exists in the sink array and in the dispatcher under one cookie, or in
// neither. No call into the dispatcher is made under T's critical section, so a sink may
// advise or unadvise while an event is being delivered.
#pragma once

#include <string>

#include "KEventLib.h"
#include "KItemsLib.h"
#include "atl/Atl.h"
#include "common/JLock.h"

#define CKEVENT_WIDEN2(text) L##text
#define CKEVENT_WIDEN(text) CKEVENT_WIDEN2(text)
// Inside a class: its name as the error chain names it ("CKSingleClickSync").
#define DECLARE_CLASS_NAME(name)            \
    static const wchar_t* GetClassNameW() { \
        return CKEVENT_WIDEN(#name);        \
    }

// The owner's external event dispatcher and the mirror operations on it; the part of
// CKEventDispatcher that does not depend on the owner's type. pszOwner names the owner's
// class in the error entries.
class CKExternalEventDispatcher {
public:
    CKExternalEventDispatcher() = default;
    CKExternalEventDispatcher(const CKExternalEventDispatcher&) = delete;
    CKExternalEventDispatcher& operator=(const CKExternalEventDispatcher&) = delete;

    // A new reference to the one dispatcher, created on first use; empty when the created
    // object does not answer IKEventDispatcher (the next call tries again).
    CComPtr<IKEventDispatcher> GetEventDispatcher(const wchar_t* pszOwner);
    // Hands the item over as VT_UNKNOWN; returns without waiting for the sinks.
    void DispatchEvent(CComPtr<IKItem> piItem, const wchar_t* pszOwner);
    // The mirror of a connection the connection point has just made or ended: S_OK, the
    // dispatcher's failing HRESULT, or E_EXCEPTION_XML (with the chain as error
    // information) when the dispatcher could not be reached at all.
    HRESULT AddListener(IUnknown* punkSink, DWORD dwCookie, const wchar_t* pszOwner,
                        REFCLSID clsidOwner) noexcept;
    HRESULT RemoveListener(DWORD dwCookie, const wchar_t* pszOwner, REFCLSID clsidOwner) noexcept;

private:
    // Guards m_piEventDispatcher, so that two first users end up with one dispatcher.
    // A leaf lock: held only to test, create and copy the field, never while the owner's
    // critical section is held by this thread for the sink array.
    CJCOMLock m_lock;
    CComPtr<IKEventDispatcher> m_piEventDispatcher;
};

template <class T>
class CKEventDispatcher : public IConnectionPointContainerImpl<T>,
                          public IConnectionPointImpl<T, &IID_IKEventSink, CComDynamicUnkArray> {
    using ConnectionPoint = IConnectionPointImpl<T, &IID_IKEventSink, CComDynamicUnkArray>;

public:
    CKEventDispatcher() = default;
    // The dispatcher (a member) goes before the connection point releases the sinks still
    // advised; they are not removed from it one by one, it belongs to this object alone.
    virtual ~CKEventDispatcher() = default;

    // Hands one event item to the external dispatcher, which delivers it to every sink
    // advised at that time; the item is neither read nor changed.
    void DispatchEvent(CComPtr<IKItem> piItem) {
        m_eventDispatcher.DispatchEvent(std::move(piItem), T::GetClassNameW());
    }
    CComPtr<IKEventDispatcher> GetEventDispatcher() {
        return m_eventDispatcher.GetEventDispatcher(T::GetClassNameW());
    }

    // IConnectionPoint
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        HRESULT hr = ConnectionPoint::Advise(pUnkSink, pdwCookie);
        if (FAILED(hr)) return hr;
        const DWORD dwCookie = *pdwCookie;
        hr = m_eventDispatcher.AddListener(pUnkSink, dwCookie, T::GetClassNameW(),
                                           T::GetObjectCLSID());
        if (FAILED(hr)) {
            // Undone at once, so that the connection exists nowhere.
            ConnectionPoint::Unadvise(dwCookie);
            *pdwCookie = 0;
        }
        return hr;
    }
    STDMETHOD(Unadvise)(DWORD dwCookie) override {
        HRESULT hr = ConnectionPoint::Unadvise(dwCookie);
        // Also for a cookie the array does not know, so the dispatcher never keeps a sink
        // the connection point has let go.
        HRESULT hrMirror =
            m_eventDispatcher.RemoveListener(dwCookie, T::GetClassNameW(), T::GetObjectCLSID());
        if (FAILED(hr)) {
            if (FAILED(hrMirror)) SetErrorInfo(0, nullptr);  // describes the other failure
            return hr;
        }
        return hrMirror;
    }

private:
    CKExternalEventDispatcher m_eventDispatcher;
};
