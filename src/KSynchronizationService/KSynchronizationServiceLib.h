// The synchronization service's interface definition (KSynchronizationServiceLib 1.0):
// the class ids of the module's five classes, the interfaces they implement in vtable
// order, the enumerations (KSyncEnums.h) and the ids of the three constants modules,
// whose constants are the shared names of KNamespaces.h. The type library built from
// KSynchronizationServiceLib.cpp describes the same things; a test keeps the two in step.
//
// Every method returns an HRESULT. An optional VARIANT arrives as the missing VARIANT
// (VT_ERROR, DISP_E_PARAMNOTFOUND) when the caller leaves it out; a vtable caller passes
// the missing VARIANT itself. Objects are free-threaded.
#pragma once

#include "KDataStoreLib.h"
#include "KEventLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KSynchronizationService/KSyncEnums.h"
#include "KTransferLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KSynchronizationServiceLib =
    MakeGUID("777286D3-672A-447B-89E6-23D87DB0F074");
inline constexpr WORD KSynchronizationServiceLib_Major = 1;
inline constexpr WORD KSynchronizationServiceLib_Minor = 0;

// The module's AppID, registered with the module and named by every class key.
inline constexpr GUID APPID_KSynchronizationService = MakeGUID("B90BBE2E-6E02-46B9-A470-B76A0EF2C0C8");

// ---- Classes ---------------------------------------------------------------------------

// The general synchronization engine: IKSynchronization, events through IKEventSink.
inline constexpr CLSID CLSID_KSynchronizationService =
    MakeGUID("1916FD5E-BE5A-4698-A99A-A77ADA18B491");
// The engine of "vistrane" transfers: IKSynchronization, events through IKEventSink.
inline constexpr CLSID CLSID_K2XService = MakeGUID("8282007E-6F8A-4143-9D2C-D462E76D255C");
// Runs every registered client sync of a device in turn: IKSingleClickSync.
inline constexpr CLSID CLSID_KSingleClickSync = MakeGUID("02870C92-3E1D-4AEE-9BF7-6CCD126A4FAB");
// Wraps one client sync and passes its events on: IKClientSync, IKClientSyncProxy.
inline constexpr CLSID CLSID_KClientSyncProxy = MakeGUID("CD2572D9-C513-4CDF-81AD-96DEC8B8ED86");
// The multimedia client sync, registered under the ClientSync key: IKMultimediaClientSync,
// IKClientSync.
inline constexpr CLSID CLSID_KMultimediaClientSync =
    MakeGUID("268F0F7B-3A90-421C-ADC9-24ADA314A62B");

// ---- Constants modules -----------------------------------------------------------------
// Their constants are those of KNamespaces.h of the same names.

inline constexpr GUID GUID_KSyncConstants = MakeGUID("881546E7-3F2A-49B0-BFDF-E3FB82485DA2");
inline constexpr GUID GUID_KClientSyncConstants = MakeGUID("1A8EA2C8-3E01-4961-89AE-17EE357FE6C8");
inline constexpr GUID GUID_KSingleClickSyncConstants =
    MakeGUID("1F6E504C-C0A2-497F-895B-3F0096D56752");

// ---- Interfaces ------------------------------------------------------------------------

// A synchronization engine: binds a transfer and synchronizes a data store with it.
// Dual; dispatch ids 1 to 12 in the order of the members.
struct IKSynchronization : IDispatch {
    STDMETHOD(Init)(IKDataStore* piDS, VARIANT nFlags) PURE;
    STDMETHOD(PrepareForSynchronize)
    (IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiScannedItems) PURE;
    STDMETHOD(Synchronize)(IKTransfer* piTransfer, IKEnum* piEnum, VARIANT nFlags) PURE;
    STDMETHOD(Abort)() PURE;
    STDMETHOD(GetTransferItem)(IKTransfer* piTransfer, IKItem** ppiTransferItem) PURE;
    STDMETHOD(SetRemoteItemDelete)(IKItem* piItem, VARIANT nMode) PURE;
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL newVal) PURE;
    STDMETHOD(Add)(IKItem* piItem, VARIANT piTransferItem, VARIANT nFlags, LONG* nStatus) PURE;
    STDMETHOD(MergeItems)
    (IKItem* piLeftItem, IKItem* piRightItem, LONG nFlags, IKItem** ppiItem) PURE;
    STDMETHOD(CreateSyncSubset)
    (IKItem* piTransferItem, IKEnum* piEnum, VARIANT nFlags, IKEnum** ppiSyncSubset) PURE;
    STDMETHOD(SetItemSyncState)
    (IKItem* piTransferItem, IKItem* piItem, DATE dtSync, VARIANT bDelete) PURE;
    STDMETHOD(GetTransferItemFromUID)(BSTR strTransferUID, IKItem** ppiTransferItem) PURE;
};
CORVANE_DEFINE_IID(IKSynchronization, "DA47883C-5E5E-432A-A2B6-0A994897825D");

// Every client sync of a device, run one after the other. Dual; dispatch ids 1 to 4.
struct IKSingleClickSync : IDispatch {
    STDMETHOD(GetClients)(BSTR strSerialNumber, IKEnum** ppiClients) PURE;
    STDMETHOD(StartSync)(IKEnum* piClients, VARIANT nFlags) PURE;
    STDMETHOD(AbortSync)() PURE;
    STDMETHOD(Clear)() PURE;
};
CORVANE_DEFINE_IID(IKSingleClickSync, "FC15F77E-43A4-4366-BCC9-BDF8C7BFCEEC");

// The contract of every client sync, this module's and other components'. Not reachable
// through IDispatch.
struct IKClientSync : IUnknown {
    STDMETHOD(Init)(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) PURE;
    STDMETHOD(StartSync)() PURE;
    STDMETHOD(AbortSync)() PURE;
    STDMETHOD(Clear)() PURE;
    STDMETHOD(ShowConfig)() PURE;
    STDMETHOD(ShowLog)() PURE;
    STDMETHOD(get_Configuration)(IKItem** pVal) PURE;
    // nCapability: an EKClientSyncCapability value.
    STDMETHOD(QueryCapability)(LONG nCapability, VARIANT_BOOL* pbRetVal) PURE;
};
CORVANE_DEFINE_IID(IKClientSync, "E9BAAA61-474E-4EC8-876C-3CFE61512DE6");

// The client sync that a proxy wraps.
struct IKClientSyncProxy : IUnknown {
    STDMETHOD(get_InternalObject)(IUnknown** pVal) PURE;
    STDMETHOD(put_InternalObject)(IUnknown* newVal) PURE;
};
CORVANE_DEFINE_IID(IKClientSyncProxy, "B1C9D530-C0E6-476B-BFE7-A2BA3164D30F");

// The identity of the multimedia client sync; no members of its own.
struct IKMultimediaClientSync : IUnknown {};
CORVANE_DEFINE_IID(IKMultimediaClientSync, "6AA2AFA5-26CF-4E3D-8D87-6630498107A8");
