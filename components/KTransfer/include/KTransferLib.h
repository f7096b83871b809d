// The transfer library: the link between the PC and one device. A transfer sends PC
// items to the device, fetches and deletes device items, and reports what it did as
// events (items in TRANSFER_EVENT_NS, KNamespaces.h) through its connection point for
// IKEventSink (KEventLib.h). The transfer factory finds a device's transfers by its
// serial number.
//
// Called by the synchronization engines (transfer calls and events) and by the client
// syncs (the factory). Objects are free-threaded: SetItemStatus, Delete and Abort may be
// called from any thread, also from inside a handler of the transfer's own events.
// Every method returns an HRESULT; a failure sets COM error information.
#pragma once

#include "KItemsLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KTransferLib = MakeGUID("68662F5E-1BA0-4AA5-9512-24B145115222");

inline constexpr CLSID CLSID_KTransferFactory = MakeGUID("65DE03EA-179B-4C38-8601-D46F23A99AB0");
// The transfer enumerator that a factory query names in TRANSFER_CONFIG_NS
// "TransferEnumCLSID" (as text in braces, upper case).
inline constexpr CLSID CLSID_KTransferEnum = MakeGUID("B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00");

// Event types, in TRANSFER_EVENT_NS "EventType". One exchange ends with exactly one of
// completed, error or aborted; the events of one exchange come one at a time, in order.
enum EKTransferEventType : LONG {
    TRANSFER_EVENT_TYPE_COMPLETED = 1,
    TRANSFER_EVENT_TYPE_PROGRESS = 2,  // "Done", "Total"; TRANSFER_SYNCML_NS "StartSend"
    TRANSFER_EVENT_TYPE_ERROR = 3,     // "ErrorXML" when known
    TRANSFER_EVENT_TYPE_ABORTED = 4,
    TRANSFER_EVENT_TYPE_ITEMSENT = 5,      // "Item", "ItemStatus" (absent: added)
    TRANSFER_EVENT_TYPE_ITEMRECEIVED = 6,  // "Item"; the receiver writes "ItemStatus"
    TRANSFER_EVENT_TYPE_ITEMDELETED = 7,   // "Item"
    TRANSFER_EVENT_TYPE_CONNECTIONBUSY = 8,
    TRANSFER_EVENT_TYPE_USERINTERACTIONNEEDED = 9,
};

// What became of one item, in "ItemStatus" and in IKTransfer::SetItemStatus.
enum EKTransferItemStatus : LONG {
    ITEM_STATUS_ADDED = 1,
    ITEM_STATUS_ERROR = 2,  // with "ErrorXML" on an item-sent event
    ITEM_STATUS_UPDATED = 3,
    ITEM_STATUS_IGNORED = 4,  // present and unchanged
};

// The values of IKTransfer::QueryCapability; the others up to 7 are the transfer's own.
enum EKTransferCapability : LONG {
    EKTransferCapability_First = 1,
    EKTransferCapability_Active = 2,      // takes everything in one Send, reports by events
    EKTransferCapability_Passive = 3,     // GetRemoteItems, Receive, Send, Delete, synchronous
    EKTransferCapability_ItemStatus = 5,  // wants SetItemStatus for every received item
    EKTransferCapability_Last = 7,
};

// TRANSFER_ITEM_NS "DeleteMode" of an item marked "Delete"; the same numbers as the
// synchronization service's remote-delete modes.
enum EKTransferDeleteMode : LONG {
    EKTransferDeleteMode_Hard = 2,
    EKTransferDeleteMode_Soft = 3,
};

// Reasons given to IKTransfer::Abort (VT_INT); names of this platform's own.
enum EKTransferAbortReason : LONG {
    EKTransferAbortReason_Requested = 0,             // the client asked
    EKTransferAbortReason_StoreFailed = 0x01000000,  // the PC could not store an item
};

// One transfer: the link to one device.
struct IKTransfer : IUnknown {
    // Active: takes the items (those marked "Delete" among them) and returns once it has
    // them; the outcome follows as events. Passive: the items are on the device when it
    // returns. vFlags: VT_I4 or VT_INT, bits of the transfer's own. A null piItems sends
    // nothing (an active exchange then only receives).
    STDMETHOD(Send)(IKEnum* piItems, VARIANT vFlags) PURE;
    // Every device item with its GUID and METADATA_NS "LastModifiedDate" only.
    // vFlags: VT_INT 0; vOptions: missing.
    STDMETHOD(GetRemoteItems)(VARIANT vFlags, VARIANT vOptions, IKEnum** ppiItems) PURE;
    // The full device items named (by GUID) in piWanted. vFlags: VT_INT 0.
    STDMETHOD(Receive)(IKEnum* piWanted, VARIANT vFlags, IKEnum** ppiItems) PURE;
    // Deletes on the device what each item's "Delete" and "DeleteMode" say, before it
    // returns. vOptions: missing.
    STDMETHOD(Delete)(IKEnum* piItems, VARIANT vOptions) PURE;
    // Returns at once; the aborted event follows once. vReason: VT_INT.
    STDMETHOD(Abort)(VARIANT vReason) PURE;
    // Whether the device may send its changed items in an exchange.
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) PURE;
    // nCapability: 1 to 7 (EKTransferCapability).
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) PURE;
    // piItems: the items reported on; vStatuses: VT_ARRAY | VT_I4, one status per item.
    STDMETHOD(SetItemStatus)(IKEnum* piItems, VARIANT vStatuses) PURE;
    // After an active Send: whether the transfer wants the same items once more.
    STDMETHOD(NeedsResend)(VARIANT_BOOL* pbRetVal) PURE;
};
CORVANE_DEFINE_IID(IKTransfer, "CF929096-292B-42FD-8DB3-17A106168211");

// What a transfer is, obtained from the transfer by QueryInterface.
struct IKTransferInfo : IUnknown {
    // The transfer's own configuration item (TRANSFER_CONFIG_NS): what is written into
    // it is seen by the transfer.
    STDMETHOD(get_Configuration)(IKItem** ppiConfiguration) PURE;
    // "sync", "vistrane", ...
    STDMETHOD(get_Name)(BSTR* pVal) PURE;
    // The serial number of the device this transfer links to.
    STDMETHOD(get_SerialNumber)(BSTR* pVal) PURE;
    // The configuration's "TransferType", empty when none.
    STDMETHOD(get_TransferType)(BSTR* pVal) PURE;
    // VT_ARRAY | VT_BSTR of item types; exactly one "*" means every type.
    STDMETHOD(get_AcceptedTypes)(VARIANT* pVal) PURE;
};
CORVANE_DEFINE_IID(IKTransferInfo, "8EED2B09-C572-4E79-9BED-7AECA2F70023");

// Finds the transfers of one device.
struct IKTransferFactory : IUnknown {
    // piQuery: an item with TRANSFER_CONFIG_NS "SerialNumber" and "TransferEnumCLSID".
    // The device's transfers, possibly none, in a stable order; each answers IKTransfer
    // and IKTransferInfo. vOptions: missing.
    STDMETHOD(GetTransfers)(IKItem* piQuery, VARIANT vOptions, IKEnum** ppiTransfers) PURE;
};
CORVANE_DEFINE_IID(IKTransferFactory, "AFC9A1F2-DF2C-4931-93E4-7F4C7414E587");
