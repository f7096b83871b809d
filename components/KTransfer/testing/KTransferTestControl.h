// The simulated device's control panel, for tests only (never for the system): every
// transfer of KTransfer.so answers IKTransferTestControl through QueryInterface. What is
// scripted here belongs to the device (its serial number and transfer), not to one
// transfer object, so a test may script the device through a transfer of its own that it
// got from the factory and then let the system run against the same device.
//
// A script is taken by the next exchange that starts (an active Send that opens an
// exchange) and applies to that exchange only. The call log records every call made on
// a transfer of the device, in order, with its arguments. Free-threaded; safe to call
// from inside a handler of the transfer's own events.
#pragma once

#include "KTransferLib.h"

// The namespace of the call log's items.
inline constexpr wchar_t KTRANSFER_CALLLOG_NS[] =
    L"http://www.quarrin.example/Ke2e/ns/transfer#calllog";
// Every log item: the method's name ("Send", "SetItemStatus", ...), its place in the
// log (VT_I4, from 1) and the id of the thread that called (VT_UI4).
inline constexpr wchar_t KTRANSFER_CALLLOG_METHOD[] = L"Method";
inline constexpr wchar_t KTRANSFER_CALLLOG_SEQUENCE[] = L"Sequence";
inline constexpr wchar_t KTRANSFER_CALLLOG_THREADID[] = L"ThreadId";
// Arguments, as far as the method has them: the VARIANT arguments as given ("Flags",
// "Options", "Reason", "Statuses"), "Capability" (VT_I4), "AllowReceive" (VT_BOOL), and
// for an enumeration argument "Count" (VT_I4) and "GUIDs" (VT_ARRAY | VT_BSTR, the
// elements' GUIDs in order; an element carrying TRANSFER_SYNCML_NS "StartSend" gives
// "StartSend" in its place).
inline constexpr wchar_t KTRANSFER_CALLLOG_FLAGS[] = L"Flags";
inline constexpr wchar_t KTRANSFER_CALLLOG_OPTIONS[] = L"Options";
inline constexpr wchar_t KTRANSFER_CALLLOG_REASON[] = L"Reason";
inline constexpr wchar_t KTRANSFER_CALLLOG_STATUSES[] = L"Statuses";
inline constexpr wchar_t KTRANSFER_CALLLOG_CAPABILITY[] = L"Capability";
inline constexpr wchar_t KTRANSFER_CALLLOG_ALLOWRECEIVE[] = L"AllowReceive";
inline constexpr wchar_t KTRANSFER_CALLLOG_COUNT[] = L"Count";
inline constexpr wchar_t KTRANSFER_CALLLOG_GUIDS[] = L"GUIDs";

// What becomes of the end event of the next exchange.
enum EKTransferEndMode : LONG {
    EKTransferEndMode_Normal = 0,
    EKTransferEndMode_HoldBack = 1,  // raised only by ReleaseEndEvent
    EKTransferEndMode_Double = 2,    // raised twice in a row
    // Send returns only once the end event has been raised (so a subscriber has seen
    // the end before the sender sees Send return). Not with a scripted resend, whose
    // first Send returns at once; Send must then not be called from a handler of the
    // transfer's own events.
    EKTransferEndMode_BeforeSendReturns = 3,
};

// A status scripted for a sent item: no "ItemStatus" property on its event at all.
inline constexpr LONG KTRANSFER_STATUS_OMIT = 0;

struct IKTransferTestControl : IUnknown {
    // The statuses of the next items the device is sent, one each, in order
    // (VT_ARRAY | VT_I4); they replace the status met. 2 means the device fails to store
    // the item; KTRANSFER_STATUS_OMIT leaves "ItemStatus" out; any other value is
    // reported as given, the item stored. Appends to what is scripted already.
    STDMETHOD(ScriptItemStatuses)(VARIANT vStatuses) PURE;
    // The next exchange ends after nAfterItems item events with nEndType (error or
    // aborted); bstrErrorXML: the error's "ErrorXML", empty for the device's own text.
    STDMETHOD(ScriptEnd)(LONG nAfterItems, LONG nEndType, BSTR bstrErrorXML) PURE;
    // The next exchange asks for its items once more (NeedsResend answers true).
    STDMETHOD(ScriptResend)() PURE;
    STDMETHOD(ScriptEndMode)(LONG nMode) PURE;
    // An extra event of type nEventType (8, 9, or any other value, also unknown ones)
    // raised in the next exchange after nAfterItems item events.
    STDMETHOD(ScriptEvent)(LONG nAfterItems, LONG nEventType) PURE;
    // Raises the end events that were held back.
    STDMETHOD(ReleaseEndEvent)() PURE;
    // Every call so far, oldest first, as items in KTRANSFER_CALLLOG_NS.
    STDMETHOD(get_CallLog)(IKEnum** ppiCalls) PURE;
    STDMETHOD(ClearCallLog)() PURE;
    // Changes made on the device itself: an item created or edited there (a copy of
    // piItem; a "URI" naming a file is copied into the device), or removed there.
    STDMETHOD(PutDeviceItem)(IKItem* piItem) PURE;
    STDMETHOD(RemoveDeviceItem)(BSTR bstrGUID) PURE;
    // The items the device holds, full, in the order they were first stored;
    // bIncludeRemoved adds the soft-deleted ones (TRANSFER_ITEM_NS "DeleteMode" 3 on
    // them).
    STDMETHOD(GetDeviceItems)(VARIANT_BOOL bIncludeRemoved, IKEnum** ppiItems) PURE;
    // Waits until every exchange of this device started so far has ended and its events
    // are delivered; S_FALSE after nMilliseconds.
    STDMETHOD(WaitForIdle)(DWORD nMilliseconds) PURE;
};
CORVANE_DEFINE_IID(IKTransferTestControl, "5C0E3A51-7B2D-4E8F-9A61-3D2C8B7E4F10");
