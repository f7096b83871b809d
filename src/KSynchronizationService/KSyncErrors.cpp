// The texts of the synchronization error codes. Each is one static array, so every raise
// site of a code shares the very same text.
#include "KSynchronizationService/KSyncErrors.h"

#include "common/JException.h"

namespace {

// Constant-initialized from literals, these arrays are ready before any dynamic initializer runs,
// so an accessor also works during static initialization.
const wchar_t kTransferNotSynchronizable[] =
    L"The transfer object does not support synchronization.";
const wchar_t kItemWithoutGUID[] = L"Received item did not have a GUID property specified.";
const wchar_t kItemTypeNotSupported[] = L"Item type not supported by transfer.";
const wchar_t kVistraneRequired[] = L"KC must have Vistrane 1.x or 2.x installed.";
const wchar_t kWrongTransferItem[] =
    L"Transfer item in Synchronize method used for incorrect transfer.";
const wchar_t kTransferNotInitialized[] =
    L"Transfer object not properly initialized, properties missing.";
const wchar_t kFileMissing[] = L"Item was not sent to KC because it's file was missing.";
const wchar_t kFileCorrupt[] = L"Item was not sent to KC because it's file was corrupt.";

}  // namespace

// WorkerProc raises this with code 57003 when the transfer reports neither the active nor the
// passive server capability. The raise site passes text and code separately, so nothing but the
// caller keeps the pair matched.
const wchar_t* ErrorText_TransferNotSynchronizable() {
    return kTransferNotSynchronizable;
}
const wchar_t* ErrorText_ItemWithoutGUID() {
    return kItemWithoutGUID;
}
const wchar_t* ErrorText_ItemTypeNotSupported() {
    return kItemTypeNotSupported;
}
const wchar_t* ErrorText_VistraneRequired() {
    return kVistraneRequired;
}
const wchar_t* ErrorText_WrongTransferItem() {
    return kWrongTransferItem;
}
const wchar_t* ErrorText_TransferNotInitialized() {
    return kTransferNotInitialized;
}
// Belongs to 57010: the codes skip 57009, so a text's position is not its code minus 57003 (here
// 7, though this is the seventh text, index 6).
const wchar_t* ErrorText_FileMissing() {
    return kFileMissing;
}
const wchar_t* ErrorText_FileCorrupt() {
    return kFileCorrupt;
}
// Has no array here; the pointer's lifetime is whatever JErrorText gives.
const wchar_t* ErrorText_Unimplemented() {
    return JErrorText(ERR_UNIMPLEMENTED);
}
