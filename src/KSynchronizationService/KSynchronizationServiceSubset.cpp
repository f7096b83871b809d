// The sync subset: the PC items that may go to the device, each with what it reaches
// through its links, each checked once for type and file; and its comparison with dated
// entries (the sync table, or the device's item list) into the send and delete lists.
#include <cwctype>

#include "KSynchronizationService/KSynchronizationServiceObj.h"
#include "common/JVariant.h"

namespace {

// The lengths are compared first because std::equal reads as many characters of b as a has. Case
// is ignored, so "{0A}" matches "{0a}", but braces or spaces still make a difference.
bool SameGUIDText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// An absent value (empty or null) and one that cannot be converted to a Boolean both count as
// false, so an odd property value never raises. A number 5 gives true, the text "abc" gives false.
bool IsTrue(const VARIANT& value) {
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return false;
    CComVariant asBool;
    if (FAILED(VariantChangeType(&asBool, &value, 0, VT_BOOL))) return false;
    return asBool.boolVal != VARIANT_FALSE;
}

}  // namespace

// The subset is built in a local enumeration and assigned to m_SyncSubset only at the end, so a
// failure midway leaves the former one in place. A null enumeration gives an empty subset, with
// which ProcessSyncSubset treats every entry it compares as gone from the PC.
void CKSynchronizationService::CreateSyncSubset(CComPtr<IKEnum> piEnum) {
    JTRY {
        if (!piEnum) {
            m_SyncSubset = NewEnum();
            return;
        }
        CComPtr<IKEnum> piSubset = NewEnum();
        for (LONG i = 0; i < CKServiceCalls::Count(piEnum); ++i) {
            CComPtr<IKItem> piElement = CKServiceCalls::ItemAt(piEnum, i);
            if (!IsSchemaType(piElement, SCHEMA_TYPE_SYNCTRANSFER)) {
                AddSendItem(piElement, piSubset);
                continue;
            }
            // A transfer's record stands for the items linked to it, and only for its own
            // transfer's run.
            std::wstring uid = CKServiceCalls::ToText(
                CKServiceCalls::GetProperty(piElement, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS));
            // One record of another transfer fails the whole call instead of being skipped. The
            // comparison is exact, including case.
            if (uid != m_strTransferUID)
                JTHROW(ErrorText_WrongTransferItem(), SYNC_ERR_WRONG_TRANSFER_ITEM,
                       L"CKSynchronizationService::CreateSyncSubset");
            CComPtr<IKEnum> piLinks = GetItemLinks(piElement, nullptr);
            // The result of AddSendItem is ignored on purpose: a link without a target, or with a
            // rejected one, drops out and the remaining links are still followed.
            for (LONG j = 0; j < CKServiceCalls::Count(piLinks); ++j)
                AddSendItem(GetLinkedItem(CKServiceCalls::ItemAt(piLinks, j), nullptr), piSubset);
        }
        m_SyncSubset = piSubset;
    }
    JCATCH(L"CKSynchronizationService::CreateSyncSubset")
}

// Returns true when the item is in the subset afterwards, whether added now or earlier, and false
// for null or a rejected item. The link branch relies on this answer to decide whether the link
// may go along. A rejection is reported to the client as an event and does not stop the others;
// only a failing call raises.
bool CKSynchronizationService::AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piSubset) {
    JTRY {
        if (!piItem) return false;
        auto inSubset = [&](IKItem* piWhich) {
            return CKServiceCalls::Find(piSubset, METADATA_PROPERTY_GUID, METADATA_NS,
                                        CComVariant(CKServiceCalls::GetGUID(piWhich).c_str())) !=
                   nullptr;
        };
        if (inSubset(piItem)) return true;

        if (IsAcceptedItemType(piItem)) {
            if (IsSchemaType(piItem, SCHEMA_TYPE_FILE)) {
                std::wstring uri = CKServiceCalls::ToText(
                    CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_URI, METADATA_NS));
                // A file item without a URI has no file to check and is accepted as it is.
                if (!uri.empty()) {
                    LONG nStatus = 0;
                    // An item already marked as missing its file is rejected without asking the
                    // plugin. With neither the mark nor a plugin, nStatus stays 0 and the item is
                    // accepted.
                    if (IsTrue(CKServiceCalls::GetProperty(
                            piItem, DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS))) {
                        nStatus = 1;
                    } else if (CComPtr<IKItemPlugin> piPlugin = GetItemPlugin(piItem)) {
                        HRESULT hr = piPlugin->CheckItemFile(piItem, &nStatus);
                        if (FAILED(hr)) _com_issue_errorex(hr, piPlugin, IID_IKItemPlugin);
                    }
                    if (nStatus == 1 || nStatus == 2) {
                        CJException error(
                            nStatus == 1 ? ErrorText_FileMissing() : ErrorText_FileCorrupt(),
                            nStatus == 1 ? SYNC_ERR_FILE_MISSING : SYNC_ERR_FILE_CORRUPT,
                            JSOURCEFILE, __LINE__, L"CKSynchronizationService::AddSendItem");
                        error.AddInfo(L"File", uri);
                        // Leaving here, before the Append, also keeps out whatever could be
                        // reached only through this item's links.
                        DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
                        return false;
                    }
                }
            }
            // The item must go in before its links are followed, since inSubset is what ends the
            // recursion on cycles: if A links to B and B back to A, the second visit to A returns
            // at once.
            CKServiceCalls::Append(piSubset, piItem, CKServiceCalls::Missing());
            CComPtr<IKEnum> piLinks = GetItemLinks(piItem, nullptr);
            for (LONG i = 0; i < CKServiceCalls::Count(piLinks); ++i)
                AddSendItem(CKServiceCalls::ItemAt(piLinks, i), piSubset);
            return true;
        }

        if (IsLink(piItem)) {
            // The target is settled before the link, so a link is never sent without the item it
            // points to.
            CComPtr<IKItem> piTarget = GetLinkedItem(piItem, nullptr);
            if (!piTarget || !AddSendItem(piTarget, piSubset)) return false;
            // Following the target's own links may have taken this link in already.
            if (!inSubset(piItem)) CKServiceCalls::Append(piSubset, piItem, CKServiceCalls::Missing());
            return true;
        }

        std::wstring itemType;
        if (CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS))
            itemType = CKServiceCalls::ToText(
                CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS));
        CJException error(ErrorText_ItemTypeNotSupported(), SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED,
                          JSOURCEFILE, __LINE__, L"CKSynchronizationService::AddSendItem");
        error.AddInfo(L"ItemType", itemType);
        DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
        return false;
    }
    JCATCH(L"CKSynchronizationService::AddSendItem")
}

// Starts with the whole subset as the send list and strikes out what the entries show to be up to
// date, so an item with no entry stays in and is sent as new. CreateSyncSubset must have filled
// m_SyncSubset before.
void CKSynchronizationService::ProcessSyncSubset(CComPtr<IKEnum> piEntries) {
    JTRY {
        CComPtr<IKEnum> piSubset = m_SyncSubset;
        m_SendList = NewEnum();
        m_DeleteList = NewEnum();
        CComPtr<IKEnum> piSendList = m_SendList;
        HRESULT hr = piSendList->Append(CKServiceCalls::Use(piSubset.p));
        if (FAILED(hr)) _com_issue_errorex(hr, piSendList, IID_IKEnum);

        for (LONG i = 0; i < CKServiceCalls::Count(piEntries); ++i) {
            CComPtr<IKItem> piEntry = CKServiceCalls::ItemAt(piEntries, i);
            std::wstring guid = CKServiceCalls::GetGUID(piEntry);
            double dCompared = CKServiceCalls::ToDouble(CKServiceCalls::GetProperty(
                piEntry, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
            // The lookup goes to the full subset, not the shrinking send list; otherwise a
            // repeated entry for an item already struck out would look like a deletion.
            CComPtr<IKItem> piPCItem = CKServiceCalls::Find(
                piSubset, METADATA_PROPERTY_GUID, METADATA_NS, CComVariant(guid.c_str()));
            if (!piPCItem) {
                CComPtr<IKItem> piGone = NewItem();
                CKServiceCalls::PutGUID(piGone, guid);
                HandleRemoteItemDelete(piGone);
                continue;
            }
            // With an entry dated 10:00:05, a PC version of 10:00:05.5 is struck out and one of
            // 10:00:07 stays. An older PC version is struck out too, so what the passive routine
            // fetches as newer from the device is not sent back.
            double dPC = CKServiceCalls::ToDouble(CKServiceCalls::GetProperty(
                piPCItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
            // Unchanged unless the PC's version is at least one second newer.
            if (!(dPC - OLE_DATE_ONE_SECOND < dCompared)) continue;
            for (LONG k = 0; k < CKServiceCalls::Count(piSendList); ++k) {
                if (!SameGUIDText(CKServiceCalls::GetGUID(CKServiceCalls::ItemAt(piSendList, k)),
                                  guid))
                    continue;
                // Removal shifts the later positions, so the loop ends here; AddSendItem lets each
                // GUID in once, and no second match is expected.
                hr = piSendList->Remove(CComVariant(static_cast<int>(k), VT_INT));
                if (FAILED(hr)) _com_issue_errorex(hr, piSendList, IID_IKEnum);
                break;
            }
        }
    }
    JCATCH(L"CKSynchronizationService::ProcessSyncSubset")
}
