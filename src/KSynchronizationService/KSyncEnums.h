// The synchronization service's enumerations whose values travel in flags, results and
// event items: the flags of Init and Synchronize, the types of the synchronization,
// client-sync and single-click events, the modes of a remote-delete decision, and what a
// client sync reports of itself. Part of the service's type library
// (KSynchronizationServiceLib.h, which includes this file); the service base, both
// engines and the client syncs name the values from here.
#pragma once

#include "platform/Types.h"

enum EKSynchronizeFlags : LONG {
    EKSynchronizeFlags_Asyncronous = 1,
    EKSynchronizeFlags_UseSetRemoteItemDelete = 2,
    EKSynchronizeFlags_PreserveRemoteItems = 4,
    EKSynchronizeFlags_NewCaptured = 8,
    EKSynchronizeFlags_UpdateTransferItemLinks = 16,
    EKSynchronizeFlags_UseDataStoreBatcher = 32,
};

enum EKSyncEventType : LONG {
    EKSyncEventType_Completed = 1,
    EKSyncEventType_Progress = 2,
    EKSyncEventType_Error = 3,
    EKSyncEventType_Aborted = 4,
    EKSyncEventType_QueryRemoteItemDelete = 5,
    EKSyncEventType_FlushRemoteItemDelete = 6,
    EKSyncEventType_ItemAddedPC = 7,
    EKSyncEventType_ItemUpdatedPC = 8,
    EKSyncEventType_ItemDeletedPC = 9,
    EKSyncEventType_ItemIgnoredPC = 10,
    EKSyncEventType_ItemErrorPC = 11,
    EKSyncEventType_ItemAddedTransfer = 12,
    EKSyncEventType_ItemUpdatedTransfer = 13,
    EKSyncEventType_ItemDeletedTransfer = 14,
    EKSyncEventType_ItemIgnoredTransfer = 15,
    EKSyncEventType_ItemErrorTransfer = 16,
    EKSyncEventType_ConnectionBusy = 17,
    EKSyncEventType_UserInteractionNeeded = 18,
    EKSyncEventType_ItemPresentInPC = 19,
};

enum EKRemoteItemDeleteMode : LONG {
    EKRemoteItemDeleteMode_NoDelete = 1,
    EKRemoteItemDeleteMode_HardDelete = 2,
    EKRemoteItemDeleteMode_SoftDelete = 3,
    EKRemoteItemDeleteMode_Flush = 4,
};

enum EKClientSyncCapability : LONG {
    EKClientSyncCapability_SupportShowConfig = 1,
    EKClientSyncCapability_SupportShowLog = 2,
};

enum EKClientSyncEventType : LONG {
    EKClientSyncEventType_Completed = 1,
    EKClientSyncEventType_Progress = 2,
    EKClientSyncEventType_Error = 3,
    EKClientSyncEventType_Aborted = 4,
    EKClientSyncEventType_Log = 5,
};

// The "Support" property of a client sync's configuration item.
enum EKClientSyncSupportState : LONG {
    EKClientSyncSupportState_Supported = 1,
    EKClientSyncSupportState_DeviceOldSWVersion = 2,
    EKClientSyncSupportState_DeviceSWMissing = 3,
    EKClientSyncSupportState_PCOldSWVersion = 4,
    EKClientSyncSupportState_PCSWMissing = 5,
    EKClientSyncSupportState_SubsystemFailure = 6,
    EKClientSyncSupportState_RequiresConfiguration = 7,
    EKClientSyncSupportState_NotInitialized = 8,
};

enum EKClientSyncStatus : LONG {
    EKClientSyncStatus_Added = 1,
    EKClientSyncStatus_Updated = 2,
    EKClientSyncStatus_Ignored = 3,
    EKClientSyncStatus_Deleted = 4,
    EKClientSyncStatus_Error = 5,
};

enum EKClientSyncDirection : LONG {
    EKClientSyncDirection_PCToKC = 1,
    EKClientSyncDirection_KCToPC = 2,
};

enum EKSingleClickSyncInitFlags : LONG {
    EKSingleClickSyncInitFlags_Asynchronous = 1,
};

enum EKSingleClickSyncEventType : LONG {
    EKSingleClickSyncEventType_Completed = 1,
    EKSingleClickSyncEventType_Progress = 2,
    EKSingleClickSyncEventType_Error = 3,
    EKSingleClickSyncEventType_Aborted = 4,
};
