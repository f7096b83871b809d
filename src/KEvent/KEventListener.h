// CKEventListener: the base of every event subscriber. It never hands itself to a source:
// it owns one inner listener (KEventLib's _KInnerEventListener), created on the first
// Advise and given this object's address, and advises that object on each source's
// IKEventSink connection point; the inner listener calls OnEvent with each item, on
// whatever thread the source delivers on. Per source it keeps the cookie and a reference,
// so an advised source stays alive until it is unadvised. Advising a source already
// advised keeps the one subscription.
//
// Advise, Unadvise and Clear raise a CJException and must not run at the same time on one
// listener (the owner serialises them); OnEvent may run concurrently with them and with
// itself. Clear (also in the destructor) detaches the inner listener before it unadvises
// anything, and once the detach has returned no OnEvent is running or will start. A
// derived class whose OnEvent uses members of its own calls Clear before they go.
//
// CKAdviseHolder keeps one listener advised on one source for the length of a scope; its
// constructor and destructor never raise (they log).
#pragma once

#include <map>

#include "KEventLib.h"
#include "atl/Atl.h"

class CKEventListener : public CKEventListenerCallback {
public:
    CKEventListener() = default;
    ~CKEventListener() override;
    CKEventListener(const CKEventListener&) = delete;
    CKEventListener& operator=(const CKEventListener&) = delete;

    // Subscribes to piSource, which must be a connection-point container for IKEventSink;
    // keyed by this very pointer (pass the source's own IUnknown). A failure changes
    // nothing; its code is the source's HRESULT (E_INVALIDARG for a null source).
    void Advise(CComPtr<IUnknown> piSource);
    // Ends the subscription to piSource; a null or unknown source is no error. The entry
    // is gone even when the source refuses the unadvise. The last one releases the inner
    // listener, and the next Advise creates a new one.
    void Unadvise(CComPtr<IUnknown> piSource);
    // Detaches the inner listener, then unadvises every source (a failing one is logged
    // and skipped) and releases the inner listener. Only a failing detach is raised, and
    // nothing is unadvised then.
    void Clear();
    // A new reference to the inner listener, created and given this address on first use.
    CComPtr<IKInnerEventListener> GetInnerListener();

    // void OnEvent(IKItem* piItem) (CKEventListenerCallback), pure: one event item of an
    // advised source; lets no exception out.

private:
    struct SourceEntry {
        DWORD dwCookie;
        CComPtr<IUnknown> piSource;
    };

    CComPtr<IKInnerEventListener> m_piInnerListener;
    std::map<IUnknown*, SourceEntry> m_mapSources;
};

class CKAdviseHolder {
public:
    // Advises pListener (which outlives the holder) on piSource; a failure is logged, and
    // the holder then only keeps the source.
    CKAdviseHolder(CComPtr<IUnknown> piSource, CKEventListener* pListener);
    virtual ~CKAdviseHolder();
    CKAdviseHolder(const CKAdviseHolder&) = delete;
    CKAdviseHolder& operator=(const CKAdviseHolder&) = delete;

    // Unadvises and drops the source; when the unadvise fails, raises and keeps it. A
    // second Clear does nothing.
    void Clear();

private:
    CComPtr<IUnknown> m_piSource;
    CKEventListener* m_pListener = nullptr;
};
