// The event items a transfer raises, all in TRANSFER_EVENT_NS with "EventType" (VT_I4),
// and the error text the device puts into "ErrorXML": an error chain in the form the
// synchronization service reads back (root "error", one "errorentry" with
// "description", "errorcode", "sourcefile", "sourceline" and "sourcefunction").
#pragma once

#include <string>

#include "ItemAccess.h"
#include "KItemsLib.h"
#include "atl/Atl.h"

namespace ktransfer {

CComPtr<IKItem> MakeEvent(CKItemMaker& maker, LONG eventType);
// "Done" and "Total" (VT_I4); TRANSFER_SYNCML_NS "StartSend" (VT_BOOL true) when asked.
CComPtr<IKItem> MakeProgressEvent(CKItemMaker& maker, LONG done, LONG total, bool bStartSend);
// "Item"; "ItemStatus" unless status is 0; "ErrorXML" when given.
CComPtr<IKItem> MakeItemEvent(CKItemMaker& maker, LONG eventType, IKItem* piItem, LONG status,
                              const std::wstring& errorXml);
// An error (3) event; "ErrorXML" when given.
CComPtr<IKItem> MakeErrorEvent(CKItemMaker& maker, const std::wstring& errorXml);

std::wstring ErrorXml(const std::wstring& description, LONG code, const wchar_t* function);

}  // namespace ktransfer
