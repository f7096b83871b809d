// The transcoding server: makes device-ready copies of the items to send. Given the
// items, the device's product code and a mode, it returns the items to send in their
// place; in the synchronizing mode it also makes the copies. Each copy is stored as an
// "Item" record in the results store (a data store in the results folder) with an
// "original" link to its source item and a TRANSCODE_NS "Transcoded" mark, and the main
// store gets a "transcoded" link from the source item to the copy.
//
// Called by the exchange service. Objects are free-threaded. Every method
// returns an HRESULT; a failure sets COM error information. The library id and the id
// of IKTranscodeHandler are this platform's own.
#pragma once

#include "KItemsLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KTranscodeServerLib = MakeGUID("5679765F-40DE-40DB-9BD1-E9E0988211C3");

inline constexpr CLSID CLSID_KTranscodeHandler = MakeGUID("38A6C2B3-A5E3-438E-BB69-AFF5F709A637");

// Modes of IKTranscodeHandler::Process.
enum EKTranscodeMode : LONG {
    TRANSCODE_MODE_PREPARE = 1,      // say what would be sent; make nothing
    TRANSCODE_MODE_SYNCHRONIZE = 3,  // make the copies; WaitForCompletion follows
};

// One transcoding session over one main store.
struct IKTranscodeHandler : IUnknown {
    // Once, right after creation: the main store's file path and the results folder.
    STDMETHOD(Init)(BSTR bstrDataStorePath, BSTR bstrResultsFolder) PURE;
    // The items to send in place of piItems. nFlags: 0.
    STDMETHOD(Process)
    (IKEnum* piItems, BSTR bstrProductCode, LONG nMode, LONG nFlags, IKEnum** ppiResult) PURE;
    // Returns when every copy of the last Process is made and linked; no time limit.
    STDMETHOD(WaitForCompletion)() PURE;
};
CORVANE_DEFINE_IID(IKTranscodeHandler, "D7BF11F9-1608-4930-BFB6-9548BF2CFCF5");
