// The synchronization service's enumerations whose values travel in flags, results and
// event items: the flags of Init and Synchronize, the types of the synchronization
// events, and the modes of a remote-delete decision. Part of the service's type library;
// the service base, both engines and the client syncs name the values from here.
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
