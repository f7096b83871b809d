// The K2X send path: the send set built from the client's items (each item, then its
// links, each link before what it reaches), its preparation by the transcoding server
// (transcoded copies in place of their sources, links re-pointed to the copies, items
// the transfer does not accept refused), and the clean-up once the transfer reports an
// item delivered.
#include <algorithm>

#include "KSynchronizationService/K2XService.h"
#include "common/JFileUtilities.h"
#include "common/JLogging.h"
#include "common/JVariant.h"

namespace {

// Asks for the property before reading it, so an item that lacks it gives an empty string. Callers
// use the result for error details, where a missing value must not stop the report itself.
std::wstring TextOrEmpty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    if (!CKServiceCalls::HasProperty(piItem, name, ns)) return std::wstring();
    return CKServiceCalls::ToText(CKServiceCalls::GetProperty(piItem, name, ns));
}

// The value is converted to VT_BOOL before it is tested, so it need not have been stored as a
// boolean: an integer 1 gives true and 0 gives false. A value that cannot be converted, such as
// ordinary text, counts as false and raises no error.
bool IsTrue(const VARIANT& value) {
    CComVariant b;
    if (FAILED(VariantChangeType(&b, &value, 0, VT_BOOL))) return false;
    return b.boolVal != VARIANT_FALSE;
}

// Appends every element of the other enumeration.
void AppendAll(IKEnum* piTo, IKEnum* piFrom) {
    CheckCall(CKServiceCalls::Use(piTo)->Append(CKServiceCalls::Use(piFrom)), piTo);
}

// The main store's file path, as the transcoding server is given it.
std::wstring StorePath(IKDataStore* piDS) {
    CComPtr<IKDataStoreInfo> piInfo;
    CheckCall(CKServiceCalls::Use(piDS)->get_Info(&piInfo), piDS);
    CComBSTR path;
    CheckCall(CKServiceCalls::Use(piInfo.p)->get_Path(&path), piInfo.p);
    // The length comes from the BSTR and not from a search for the terminator. A null BSTR becomes
    // an empty path.
    return path ? std::wstring(path, path.Length()) : std::wstring();
}

}  // namespace

// ---- The send set -------------------------------------------------------------------------

void CK2XService::CreateSendSubset(CComPtr<IKEnum> piEnum) {
    // The old subset is released first and the new one is stored only after the whole enumeration
    // has been read. An exception on the way therefore leaves m_SyncSubset empty, not half filled
    // or out of date. A null enumeration also ends with no subset, and leaves m_piRemovedItems as
    // it was.
    JTRY {
        m_SyncSubset.Release();
        if (!piEnum) return;
        m_piRemovedItems = NewEnum();
        CComPtr<IKEnum> piList = NewEnum();
        for (LONG i = 0; i < CKServiceCalls::Count(piEnum); ++i) {
            // A null element takes the else branch below and is turned away by AddSendItem, so it
            // needs no check of its own here.
            CComPtr<IKItem> piElement = CKServiceCalls::ItemAt(piEnum, i);
            if (piElement && IsSchemaType(piElement, SCHEMA_TYPE_SYNCTRANSFER)) {
                std::wstring uid = CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                    piElement, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS));
                // A record of another transfer stops the whole build, unlike an unusable file,
                // which is only reported and left out. The two UIDs are compared as exact text.
                if (uid != m_strTransferUID)
                    JTHROW(ErrorText_WrongTransferItem(), SYNC_ERR_WRONG_TRANSFER_ITEM,
                           L"CK2XService::CreateSendSubset");
                // The record stands for the items it links to; neither it nor its links
                // go to the device.
                CComPtr<IKEnum> piLinks = GetItemLinks(piElement, nullptr);
                for (LONG j = 0; j < CKServiceCalls::Count(piLinks); ++j) {
                    CComPtr<IKItem> piTarget =
                        GetLinkedItem(CKServiceCalls::ItemAt(piLinks, j), nullptr);
                    // A link whose target cannot be found is passed over. The result of
                    // AddSendItem is not looked at here or in the branch below: a refused item
                    // does not stop the ones after it.
                    if (piTarget) AddSendItem(piTarget, piList);
                }
            } else {
                AddSendItem(piElement, piList);
            }
        }
        m_SyncSubset = piList;
    }
    JCATCH(L"CK2XService::CreateSendSubset")
}

// Starts each top-level item with an empty expansion path. The path only recognises links back to
// an item still being expanded; repeats between top-level items are caught by the GUID search in
// piList.
bool CK2XService::AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piList) {
    JTRY {
        std::vector<std::wstring> expanding;
        return AddSendItem(piItem, piList, expanding);
    }
    JCATCH(L"CK2XService::AddSendItem")
}

// Works depth first and returns true only if it appended piItem to piList. Example: A has link L1
// to B, and B has link L2 back to A. A is appended and put on the path; L1 leads to B, which is
// gathered in a list of its own; L2 finds A on the path and is appended without following it. The
// result is A, L1, B, L2. False means null, already in piList, marked as transcoded, refused, or a
// link without a usable target.
bool CK2XService::AddSendItem(CComPtr<IKItem> piItem, CComPtr<IKEnum> piList,
                              std::vector<std::wstring>& expanding) {
    JTRY {
        if (!piItem) return false;
        std::wstring guid = CKServiceCalls::GetGUID(piItem);
        if (CKServiceCalls::Find(piList, METADATA_PROPERTY_GUID, METADATA_NS,
                                 CComVariant(guid.c_str())))
            return false;
        if (CKServiceCalls::HasProperty(piItem, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS))
            return false;

        if (IsSchemaType(piItem, SCHEMA_TYPE_ITEM)) {
            if (IsSchemaType(piItem, SCHEMA_TYPE_FILE)) {
                std::wstring uri = TextOrEmpty(piItem, METADATA_PROPERTY_URI, METADATA_NS);
                // A file counts as usable unless something says otherwise, so one without a
                // missing flag and without a plugin goes through unchecked.
                LONG nStatus = EKItemFileStatus_Usable;
                // The flag on the item is read first, and when it is set the plugin is not asked
                // at all. An absent flag, or one that IsTrue reads as false, leaves the decision
                // to the plugin.
                if (CKServiceCalls::HasProperty(piItem, DATASTORE_NOSTORE_PROPERTY_FILEMISSING,
                                                DATASTORE_NOSTORE_NS) &&
                    IsTrue(CKServiceCalls::GetProperty(
                        piItem, DATASTORE_NOSTORE_PROPERTY_FILEMISSING, DATASTORE_NOSTORE_NS))) {
                    nStatus = EKItemFileStatus_Missing;
                } else if (CComPtr<IKItemPlugin> piPlugin = GetItemPlugin(piItem)) {
                    CheckCall(piPlugin->CheckItemFile(piItem, &nStatus), piPlugin.p);
                }
                // Just these two states keep a file back; whatever other status the plugin reports
                // lets it through.
                if (nStatus == EKItemFileStatus_Missing || nStatus == EKItemFileStatus_Corrupt) {
                    bool bMissing = nStatus == EKItemFileStatus_Missing;
                    CJException error(bMissing ? ErrorText_FileMissing() : ErrorText_FileCorrupt(),
                                      bMissing ? SYNC_ERR_FILE_MISSING : SYNC_ERR_FILE_CORRUPT,
                                      JSOURCEFILE, __LINE__, L"CK2XService::AddSendItem");
                    error.AddInfo(L"File", uri);
                    // The refusal travels as an event and not as an exception, so the rest of the
                    // set is still built. If the file was reached through a link, the false
                    // returned here makes the caller drop that link as well.
                    DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
                    return false;
                }
            }
            HandleImageToKC(piItem);
            CKServiceCalls::Append(piList, piItem, CKServiceCalls::Missing());
            // Links may lead back here; an item being expanded is not expanded again.
            expanding.push_back(CKServiceCalls::CanonicalGUID(guid));
            CComPtr<IKEnum> piLinks = GetItemLinks(piItem, nullptr);
            // The results are ignored on purpose of order: the item is in the list already, and a
            // link that is refused does not take it out again.
            for (LONG i = 0; i < CKServiceCalls::Count(piLinks); ++i)
                AddSendItem(CKServiceCalls::ItemAt(piLinks, i), piList, expanding);
            // Takes the item off the path once its links are done, so that another branch reaching
            // it later expands it again and does not mistake it for an ancestor. If an exception
            // skips this line nothing is left wrong, since the path lives only as long as the
            // top-level call.
            expanding.pop_back();
            return true;
        }

        if (IsLink(piItem)) {
            CComPtr<IKItem> piTarget = GetLinkedItem(piItem, nullptr);
            // A link without a target is left out with no event, because there is no item whose
            // transfer could be said to have failed.
            if (!piTarget) return false;
            std::wstring target = CKServiceCalls::CanonicalGUID(CKServiceCalls::GetGUID(piTarget));
            if (std::find(expanding.begin(), expanding.end(), target) != expanding.end()) {
                // A link back to an item on the way here: that item is sent already.
                CKServiceCalls::Append(piList, piItem, CKServiceCalls::Missing());
                return true;
            }
            // The target is gathered apart, so that it follows its link even when the
            // list holds it already.
            CComPtr<IKEnum> piTargetList = NewEnum();
            // The target's list starts empty, so the duplicate search cannot reject the target
            // itself. A false here means that it was refused or is marked as transcoded, and the
            // link then stays out too: nothing has been appended to piList yet.
            if (!AddSendItem(piTarget, piTargetList, expanding)) return false;
            CKServiceCalls::Append(piList, piItem, CKServiceCalls::Missing());
            // The target's list already has the right inner order, so appending it whole after the
            // link keeps each link ahead of what it reaches. If A links to B and to C, and C links
            // to B, then B appears twice, once behind each link.
            AppendAll(piList, piTargetList);
            return true;
        }

        CJException error(ErrorText_ItemTypeNotSupported(), SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED,
                          JSOURCEFILE, __LINE__, L"CK2XService::AddSendItem");
        error.AddInfo(L"ItemType", TextOrEmpty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS));
        DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
        return false;
    }
    JCATCH(L"CK2XService::AddSendItem")
}

void CK2XService::HandleImageToKC(CComPtr<IKItem> /*piItem*/) {}

// ---- Preparation ----------------------------------------------------------------------------

void CK2XService::EnsureTranscodingResultsDir() {
    // Creates first and looks at the error afterwards, so a directory made by someone else in the
    // meantime does no harm. ERROR_ALREADY_EXISTS is also what a plain file of that name gives,
    // hence the IsDirectory test. Only the last level is created; a missing parent folder ends in
    // the exception.
    JTRY {
        // Below the per-user platform folder, which only its owner may enter.
        if (CreateDirectoryW(m_strTranscodingResultsDir.c_str(), nullptr)) return;
        DWORD dwError = GetLastError();
        if (dwError != ERROR_ALREADY_EXISTS ||
            !CJFileUtilities::IsDirectory(m_strTranscodingResultsDir))
            JTHROW_WIN32(dwError, L"CK2XService::EnsureTranscodingResultsDir");
    }
    JCATCH(L"CK2XService::EnsureTranscodingResultsDir")
}

// Keeps one handler for the current main store. The path is read before the lock is taken; the
// lock then covers the comparison, the creation and the storing, so two threads asking at once
// share one handler. While the store path stays the same the kept handler is returned; a different
// path drops it and its recorded path before a new one is made.
CComPtr<IKTranscodeHandler> CK2XService::GetTranscodeHandler() {
    JTRY {
        std::wstring storePath = StorePath(GetDS());
        CJLockHolder hold(m_TranscodeLock);
        // A handler is initialised once, with one store: another store needs a new one.
        if (m_piTranscodeHandler && storePath == m_strTranscodeStorePath)
            return m_piTranscodeHandler;
        m_piTranscodeHandler.Release();
        m_strTranscodeStorePath.clear();
        EnsureTranscodingResultsDir();
        CComPtr<IKTranscodeHandler> piHandler;
        CJCOMUtils::CreateObject(CLSID_KTranscodeHandler, L"KTranscodeServerLib::KTranscodeHandler",
                                 CLSCTX_ALL)
            .QueryInterface(&piHandler);
        CKServiceCalls::Use(piHandler.p);
        CheckCall(piHandler->Init(CComBSTR(storePath.c_str()),
                                  CComBSTR(m_strTranscodingResultsDir.c_str())),
                  piHandler.p);
        // Kept only once initialised, so that a failed one is made again next time.
        m_piTranscodeHandler = piHandler;
        m_strTranscodeStorePath = storePath;
        return m_piTranscodeHandler;
    }
    JCATCH(L"CK2XService::GetTranscodeHandler")
}

// Opens a data store on the very directory that GetTranscodeHandler gives to the server, which is
// where the copies are looked up. It is kept per main store path under the same lock as the
// handler, and recorded only after Open has succeeded, so a failed attempt is repeated on the next
// call.
CComPtr<IKDataStore> CK2XService::GetDSTransResult() {
    JTRY {
        std::wstring storePath = StorePath(GetDS());
        CJLockHolder hold(m_TranscodeLock);
        if (m_piTranscodingResultsDS && storePath == m_strResultsStoreFor)
            return m_piTranscodingResultsDS;
        m_piTranscodingResultsDS.Release();
        m_strResultsStoreFor.clear();
        EnsureTranscodingResultsDir();
        CComPtr<IKDataStore> piResults;
        CJCOMUtils::CreateObject(CLSID_KDataStore, L"KDataStoreLib::KDataStore", CLSCTX_ALL)
            .QueryInterface(&piResults);
        CKServiceCalls::Use(piResults.p);
        CheckCall(piResults->Open(CComVariant(m_strTranscodingResultsDir.c_str()),
                                  CKServiceCalls::Missing(), CKServiceCalls::Missing()),
                  piResults.p);
        m_piTranscodingResultsDS = piResults;
        m_strResultsStoreFor = storePath;
        return m_piTranscodingResultsDS;
    }
    JCATCH(L"CK2XService::GetDSTransResult")
}

// Refills piSendSet in place, so the caller's enumeration is both input and output. Without
// bSynchronize the work ends once Process has returned its set. With it, the method waits for the
// server, swaps sources for their copies, moves the links that leave them, and fills the set
// again. If Process fails the set still holds what the caller passed in; a failure during the
// swapping leaves the output of Process in it.
void CK2XService::PrepareForSendImpl(CComPtr<IKEnum> piSendSet, bool bSynchronize) {
    JTRY {
        if (!piSendSet || CKServiceCalls::Count(piSendSet) == 0) return;
        CComPtr<IKTranscodeHandler> piHandler = GetTranscodeHandler();
        CComPtr<IKEnum> piProcessed;
        CheckCall(
            piHandler->Process(piSendSet, CComBSTR(m_strProductCode.c_str()),
                               bSynchronize ? TRANSCODE_MODE_SYNCHRONIZE : TRANSCODE_MODE_PREPARE,
                               0, &piProcessed),
            piHandler.p);
        CheckCall(piSendSet->Clear(), piSendSet.p);
        AppendAll(piSendSet, piProcessed);
        if (!bSynchronize) return;

        CheckCall(piHandler->WaitForCompletion(), piHandler.p);
        m_SendGUIDMap.clear();
        CComPtr<IKEnum> piList;
        CJCOMUtils::CreateObject(CLSID_KEnum, L"KItemsLib::KEnum", CLSCTX_ALL)
            .QueryInterface(&piList);
        CKServiceCalls::Use(piList.p);
        CComPtr<IKDataStore> piResults = GetDSTransResult();

        for (LONG i = 0; i < CKServiceCalls::Count(piSendSet); ++i) {
            CComPtr<IKItem> piElement = CKServiceCalls::ItemAt(piSendSet, i);
            CKServiceCalls::Use(piElement.p);
            // The level is tested before Dump is called, so that the text of each item is built
            // only when it will be logged.
            if (CJLogging::IsDebuggingLevel()) {
                CComBSTR dump;
                CheckCall(piElement->Dump(CKServiceCalls::Missing(), &dump), piElement.p);
                CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"Item to send:\n%s\n",
                                     std::wstring(dump ? dump.m_str : L""));
            }
            std::wstring guid = CKServiceCalls::GetGUID(piElement);

            // The newest copy made from the element, if the results store still has it.
            CComPtr<IKEnum> piOriginals;
            // In the results store a copy has a link with the "original" relation that leads from
            // the copy to its source. Searching by TOGUID with the source's GUID therefore finds
            // the copies, and FROMGUID of a hit names the copy.
            CComVariant filter((CKServiceCalls::Comparison(SCHEMA_TYPE_LINK,
                                                           METADATA_PROPERTY_TOGUID, L" = ", guid) +
                                L" AND " + SCHEMA_TYPE_LINK + L"." + METADATA_PROPERTY_RELATION +
                                L" = \"" + LINK_RELATION_ORIGINAL + L"\"")
                                   .c_str());
            // Newest first, as only the first hit is used. With copies C1 and then C2 made from S,
            // the link of C2 sorts ahead and C2 is sent.
            CComVariant order((std::wstring(L"ORDER BY ") + SCHEMA_TYPE_LINK + L"." +
                               METADATA_PROPERTY_LASTMODIFIEDDATE + L" DESC")
                                  .c_str());
            CheckCall(piResults->Query(CComBSTR(SCHEMA_TYPE_LINK), filter, order, &piOriginals),
                      piResults.p);
            CComPtr<IKItem> piCopy;
            if (CComPtr<IKItem> piNewest = CKServiceCalls::First(piOriginals)) {
                std::wstring copyGUID = CKServiceCalls::ToText(
                    CKServiceCalls::GetProperty(piNewest, METADATA_PROPERTY_FROMGUID, METADATA_NS));
                // The link may outlive the copy, so the copy itself is looked up. If it is gone,
                // the element is treated below as if it had never been transcoded; older copies
                // are not tried.
                piCopy = CKServiceCalls::First(CKServiceCalls::Query(
                    piResults, std::wstring(SCHEMA_TYPE_ITEM) + L"*",
                    CKServiceCalls::Comparison(SCHEMA_TYPE_ITEM, METADATA_PROPERTY_GUID, L" = ",
                                               copyGUID)));
                if (piCopy) {
                    CKServiceCalls::Append(piList, piCopy, CKServiceCalls::Missing());
                    // Maps source to copy for the link pass below. The key is canonical because
                    // that pass looks up canonical GUIDs; the value is kept as read, since it is
                    // written into the links.
                    m_SendGUIDMap[CKServiceCalls::CanonicalGUID(guid)] = copyGUID;
                    continue;
                }
            }
            // Reached only by elements without a copy: a source that was replaced skips the type
            // test. Links pass whatever their type, since the test is meant for the items.
            if (IsLink(piElement) || IsAcceptedItemType(piElement)) {
                CKServiceCalls::Append(piList, piElement, CKServiceCalls::Missing());
                continue;
            }
            CJException error(ErrorText_ItemTypeNotSupported(), SYNC_ERR_ITEM_TYPE_NOT_SUPPORTED,
                              JSOURCEFILE, __LINE__, L"CK2XService::PrepareForSendImpl");
            error.AddInfo(L"ItemType",
                          TextOrEmpty(piElement, METADATA_PROPERTY_ITEMTYPE, METADATA_NS));
            // The element is reported and simply not appended, and the loop goes on with the next
            // one.
            DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piElement, error);
        }

        // Links leaving a replaced item travel as clones leaving its copy; the stored
        // links stay as they are.
        for (LONG i = 0; i < CKServiceCalls::Count(piList); ++i) {
            // This needs a second pass over the finished list, when m_SendGUIDMap knows every
            // replacement.
            CComPtr<IKItem> piElement = CKServiceCalls::ItemAt(piList, i);
            // Having a FROMGUID is what marks an element as a link here; elements without one are
            // left alone.
            if (!piElement ||
                !CKServiceCalls::HasProperty(piElement, METADATA_PROPERTY_FROMGUID, METADATA_NS))
                continue;
            // If S was replaced by C, the map holds S with value C, and a link whose FROMGUID is S
            // gets C. A link that starts at an item sent unchanged finds no entry and stays the
            // stored object.
            auto replaced = m_SendGUIDMap.find(CKServiceCalls::CanonicalGUID(CKServiceCalls::ToText(
                CKServiceCalls::GetProperty(piElement, METADATA_PROPERTY_FROMGUID, METADATA_NS))));
            if (replaced == m_SendGUIDMap.end()) continue;
            CComPtr<IKItem> piClone;
            CheckCall(piElement->Clone(CKServiceCalls::Missing(), &piClone), piElement.p);
            GUID newGUID;
            // The clone gets a GUID of its own, so that it has an identity apart from the stored
            // link.
            CKServiceCalls::PutGUID(piClone, CJGUID::GUIDToString(CJGUID::CreateGUID(newGUID)));
            CKServiceCalls::PutProperty(piClone, METADATA_PROPERTY_FROMGUID, METADATA_NS,
                                        CComVariant(replaced->second.c_str()));
            // Put at the same index, so the clone takes the link's place in the sending order and
            // the count that the loop runs on does not change.
            CheckCall(piList->put_Item(CComVariant(static_cast<int>(i), VT_INT),
                                       CComVariant(static_cast<IUnknown*>(piClone.p))),
                      piList.p);
        }
        CheckCall(piSendSet->Clear(), piSendSet.p);
        AppendAll(piSendSet, piList);
    }
    JCATCH(L"CK2XService::PrepareForSendImpl")
}

// ---- Items sent -----------------------------------------------------------------------------

void CK2XService::OnItemSent(CComPtr<IKItem> piEvent) {
    // Works in two stages: the outcome is first raised as a sync event, then the pending link from
    // the transfer item to the delivered item is deleted. Subscribers have therefore been told
    // even if the clean-up fails. An event without a status counts as added.
    JTRY {
        CComPtr<IKItem> piItem;
        CJVariant::ToCOMObject(
            CKServiceCalls::GetProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS))
            .QueryInterface(&piItem);
        CKServiceCalls::Use(piItem.p);
        LONG nStatus = ITEM_STATUS_ADDED;
        if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS,
                                        TRANSFER_EVENT_NS))
            nStatus = static_cast<LONG>(CJVariant::ToInt(CKServiceCalls::GetProperty(
                piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS)));

        switch (nStatus) {
            case ITEM_STATUS_ADDED:
                DispatchEventItem(EKSyncEventType_ItemAddedTransfer, piItem, CJException());
                break;
            case ITEM_STATUS_ERROR: {
                CJException error;
                // An error event without XML is still reported, with an empty exception.
                if (CKServiceCalls::HasProperty(piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML,
                                                TRANSFER_EVENT_NS))
                    error.FromXML(CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                        piEvent, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS)));
                DispatchEventItem(EKSyncEventType_ItemErrorTransfer, piItem, error);
                break;
            }
            case ITEM_STATUS_UPDATED:
                DispatchEventItem(EKSyncEventType_ItemUpdatedTransfer, piItem, CJException());
                break;
            // Raises its own event but counts as delivered below, so the pending link goes just as
            // it does for added and updated.
            case ITEM_STATUS_IGNORED:
                DispatchEventItem(EKSyncEventType_ItemIgnoredTransfer, piItem, CJException());
                break;
            // An unknown status raises no event, and the test after the switch then leaves the
            // item pending.
            default:
                break;
        }
        // Only an item the device holds is done with: anything else stays pending, with
        // its transcoded copy, for the next run.
        if (nStatus != ITEM_STATUS_ADDED && nStatus != ITEM_STATUS_UPDATED &&
            nStatus != ITEM_STATUS_IGNORED)
            return;

        CComPtr<IKDataStore> piDS = GetDS();
        std::wstring transferGUID =
            CKServiceCalls::GetGUID(CKServiceCalls::Use(m_piTransferItem.p));
        std::wstring itemGUID = CKServiceCalls::GetGUID(piItem);
        CComPtr<IKItem> piPending = GetLink(transferGUID, itemGUID, false, std::wstring());
        if (!piPending) {
            // The item may be a transcoded copy: its source is the one pending.
            CComPtr<IKEnum> piTranscoded = CKServiceCalls::Query(
                piDS, SCHEMA_TYPE_LINK,
                CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_TOGUID, L" = ",
                                           itemGUID) +
                    L" AND " + SCHEMA_TYPE_LINK + L"." + METADATA_PROPERTY_RELATION + L" = \"" +
                    LINK_RELATION_TRANSCODED + L"\"");
            // Takes the source from the link read last, and stays empty if no link was found; the
            // second search for a pending link is then skipped.
            std::wstring sourceGUID;
            LONG nLinks = CKServiceCalls::Count(piTranscoded);
            // The results store is opened only if there is a copy to remove.
            CComPtr<IKDataStore> piResults = nLinks > 0 ? GetDSTransResult() : nullptr;
            for (LONG i = 0; i < nLinks; ++i) {
                CComPtr<IKItem> piLink = CKServiceCalls::ItemAt(piTranscoded, i);
                // The two stores link in opposite directions. For source S and copy C the main
                // store has S to C as "transcoded", while the results store has C to S as
                // "original". The delivered item is C, so FROMGUID gives S.
                sourceGUID = CKServiceCalls::ToText(
                    CKServiceCalls::GetProperty(piLink, METADATA_PROPERTY_FROMGUID, METADATA_NS));
                std::wstring copyGUID = CKServiceCalls::ToText(
                    CKServiceCalls::GetProperty(piLink, METADATA_PROPERTY_TOGUID, METADATA_NS));
                CKServiceCalls::DeleteFromStore(
                    piResults, CKServiceCalls::Query(piResults, SCHEMA_TYPE_ITEM,
                                                     CKServiceCalls::Comparison(
                                                         SCHEMA_TYPE_ITEM, METADATA_PROPERTY_GUID,
                                                         L" = ", copyGUID)));
                CKServiceCalls::DeleteFromStore(
                    piResults, CKServiceCalls::Query(piResults, SCHEMA_TYPE_LINK,
                                                     CKServiceCalls::Comparison(
                                                         SCHEMA_TYPE_LINK, METADATA_PROPERTY_TOGUID,
                                                         L" = ", itemGUID)));
                // The copy's own "original" link would otherwise stay behind, pointing
                // from a copy that no longer exists.
                CKServiceCalls::DeleteFromStore(
                    piResults,
                    CKServiceCalls::Query(
                        piResults, SCHEMA_TYPE_LINK,
                        CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_FROMGUID,
                                                   L" = ", itemGUID)));
            }
            // Deleted only after the results store has been dealt with. If the loop fails, these
            // links remain and a later report for the same copy can still find its source.
            CKServiceCalls::DeleteFromStore(piDS, piTranscoded);
            // The pending link was made for the source, so the search is repeated with its GUID.
            // If this finds nothing either, there is nothing left to delete and the method ends
            // quietly.
            if (!sourceGUID.empty())
                piPending = GetLink(transferGUID, sourceGUID, false, std::wstring());
        }
        if (piPending) CKServiceCalls::DeleteFromStore(piDS, piPending);
    }
    JCATCH(L"CK2XService::OnItemSent")
}
