// The synchronization engines' own error codes and their one fixed text each. Every raise
// site of a code takes its description from the code's accessor, so a code always comes
// with the same words; no other place spells a text. The accessors return static text,
// valid for the life of the module, and may be called from any thread.
//
// 51032 is never raised by this system: it arrives from outside components inside a
// chain, and marks a failure that must end the run instead of becoming an item error.
#pragma once

#include "platform/Types.h"

enum EKSyncErrorCode : LONG {
    SYNC_ERR_TRANSFER_NOT_SYNCHRONIZABLE = 57003,
    SYNC_ERR_ITEM_WITHOUT_GUID = 57004,
    SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED = 57005,
    SYNC_ERR_VISTRANE_REQUIRED = 57006,
    SYNC_ERR_WRONG_TRANSFER_ITEM = 57007,
    SYNC_ERR_TRANSFER_NOT_INITIALIZED = 57008,
    SYNC_ERR_FILE_MISSING = 57010,
    SYNC_ERR_FILE_CORRUPT = 57011,
    SYNC_ERR_FATAL_EXTERNAL = 51032,
};

const wchar_t* ErrorText_TransferNotSynchronizable();
const wchar_t* ErrorText_ItemWithoutGUID();
const wchar_t* ErrorText_ItemTypeNotSupported();
const wchar_t* ErrorText_VistraneRequired();
const wchar_t* ErrorText_WrongTransferItem();
const wchar_t* ErrorText_TransferNotInitialized();
const wchar_t* ErrorText_FileMissing();
const wchar_t* ErrorText_FileCorrupt();
// The general code ERR_UNIMPLEMENTED (1012), as the common library words it.
const wchar_t* ErrorText_Unimplemented();
