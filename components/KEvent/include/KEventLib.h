// The event library: how events travel between objects. An event is an item
// (KItemsLib.h) whose properties lie in its sender's event namespace.
//
// A sender owns one event dispatcher (CLSID__KEventDispatcher): it mirrors the sinks
// advised on its IKEventSink connection point into the dispatcher, under the same
// cookies, and hands each event to it; the dispatcher calls the sinks on a thread of
// its own, in the order raised, never on the raising thread. A subscriber owns one
// inner listener (CLSID__KInnerEventListener): the inner listener is the sink it
// advises on its sources, and it calls the subscriber back through the plain
// CKEventListenerCallback pointer it was given. Used by the system's event support
// and by every component that raises events. Objects are free-threaded.
#pragma once

#include "KItemsLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KEventLib = MakeGUID("9EAF539D-0DDB-48D1-B8F7-E1A9866837D0");

inline constexpr CLSID CLSID__KEventDispatcher = MakeGUID("B6502C3C-7058-4C79-92A0-EAE19336F752");
inline constexpr CLSID CLSID__KInnerEventListener =
    MakeGUID("49070224-C1E7-46FE-94B9-F20C6D629347");

// The event dispinterface that every sender's connection point serves: its one method,
// dispatch id 1, DISPATCH_METHOD, takes the event item as one VARIANT (VT_UNKNOWN) and
// returns nothing. There are no vtable methods beyond IDispatch.
struct IKEventSink : IDispatch {};
CORVANE_DEFINE_IID(IKEventSink, "2AFE407D-459D-4668-AA10-D2A567941E34");
inline constexpr DISPID DISPID_IKEventSink_OnEvent = 1;

// A sender's delivery queue: the sinks registered under their cookies, and the events
// to hand them. May be called from several threads at once.
struct IKEventDispatcher : IDispatch {
    // punkSink answers IKEventSink; nCookie is the connection point's cookie, which may
    // come again after its RemoveListener.
    STDMETHOD(AddListener)(IUnknown* punkSink, LONG nCookie) PURE;
    // The sink under nCookie receives nothing more; an unknown cookie is harmless.
    STDMETHOD(RemoveListener)(LONG nCookie) PURE;
    // vEvent: VT_UNKNOWN holding the event item. Returns without waiting for the sinks;
    // the dispatcher keeps its own reference for as long as it needs the item.
    STDMETHOD(DispatchEvent)(VARIANT vEvent) PURE;
};
CORVANE_DEFINE_IID(IKEventDispatcher, "8DB0A335-BB6B-46EB-894A-672237B4F848");

// The subscriber's side of a subscription, as the inner listener calls it: a plain C++
// object, not a COM one. The system's event subscriber derives from it.
class CKEventListenerCallback {
public:
    virtual ~CKEventListenerCallback() = default;
    // One delivered event. piItem is borrowed for the call; AddRef it to keep it. Runs on
    // the sender's delivery thread and must let no exception out.
    virtual void OnEvent(IKItem* piItem) = 0;
};

// The sink a subscriber advises on its sources; answers IKEventSink as well.
struct IKInnerEventListener : IUnknown {
    // From now on each delivered event goes to pListener's OnEvent; null detaches.
    // No reference is taken. Once a call with null has returned, no call to the former
    // listener is still running on another thread (called from inside that listener's
    // own OnEvent it returns at once).
    STDMETHOD(SetListener)(CKEventListenerCallback* pListener) PURE;
};
CORVANE_DEFINE_IID(IKInnerEventListener, "7887DE81-0D8D-4DF3-A773-8090533E69CB");
