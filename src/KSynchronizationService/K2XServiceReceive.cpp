// The K2X service's receive path: what the device sends over a "vistrane" transfer is
// stored item by item, in the device's order. A dated item opens a group (its parent);
// the undated items after it are the parent's context (tags, location tags, contact,
// location and calendar contexts) and the links from the parent to them. Tags and
// contact contexts the store holds already are reused through the GUID map; the group of
// an unchanged parent is skipped whole; for an updated parent, the stored context is
// noted as removal candidates, each one the device reports again is taken off, and what
// is left is deleted when the group ends. Received pictures get their albums, read from
// their own files by the item plug-ins.
//
// Everything here runs on the transfer's event-delivery thread, one event at a time,
// without the object lock.
#include "KSynchronizationService/K2XService.h"
#include "KSynchronizationService/KDSTransaction.h"
#include "platform/CrtString.h"
#include "platform/Format.h"

namespace {

template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

// The value as a 32-bit integer by a change of type, failing with its HRESULT.
LONG ToInt32(const VARIANT& value) {
    CComVariant number;
    HRESULT hr = VariantChangeType(&number, &value, 0, VT_I4);
    if (FAILED(hr)) _com_issue_error(hr);
    return number.lVal;
}

bool SameGUIDText(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

std::wstring TextOf(IKItem* piItem, const wchar_t* name) {
    return CKServiceCalls::ToText(CKServiceCalls::GetProperty(piItem, name, METADATA_NS));
}

void PutText(IKItem* piItem, const wchar_t* name, const std::wstring& text) {
    CKServiceCalls::PutProperty(piItem, name, METADATA_NS, CComVariant(text.c_str()));
}

void PutStatus(IKItem* piEvent, LONG nStatus) {
    CKServiceCalls::PutProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS,
                                CComVariant(nStatus));
}

}  // namespace

// ---- One received item ------------------------------------------------------------------

void CK2XService::OnItemReceived(CComPtr<IKItem> piEvent) {
    JTRY {
        // The received item; where it was stored, the stored record in its place.
        CComPtr<IKItem> piItem;
        try {
            JTRY {
                if (!StoreReceivedItem(piEvent, piItem)) return;
            }
            JCATCH(L"CK2XService::OnItemReceived")
        } catch (const CJException& error) {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", error.GetFullText());
            PutStatus(piEvent, ITEM_STATUS_ERROR);
            // The chain goes with the event: the client is the one to learn why.
            DispatchEventItem(EKSyncEventType_ItemErrorPC, piItem, error);
        }
        ReportItemStatus(piEvent, piItem);
    }
    JCATCH(L"CK2XService::OnItemReceived")
}

bool CK2XService::StoreReceivedItem(IKItem* piEvent, CComPtr<IKItem>& piItem) {
    ResetReceiveStateForRun();
    CComVariant vItem =
        CKServiceCalls::GetProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS);
    if ((vItem.vt == VT_UNKNOWN || vItem.vt == VT_DISPATCH) && vItem.punkVal)
        vItem.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&piItem));
    CComPtr<IKDataStore> piDS = GetDS();

    if (IsSchemaType(piItem, SCHEMA_TYPE_LINK)) {
        if (m_nReceiveState == ReceiveState_Unchanged) return false;
        if (m_bSkipNextLink) {
            m_bSkipNextLink = false;
            return false;
        }
        std::wstring fromGUID = TextOf(piItem, METADATA_PROPERTY_FROMGUID);
        std::wstring toGUID = TextOf(piItem, METADATA_PROPERTY_TOGUID);
        auto mapped = m_GUIDMap.find(toGUID);
        if (mapped != m_GUIDMap.end() && !mapped->second.empty()) {
            toGUID = mapped->second;
            PutText(piItem, METADATA_PROPERTY_TOGUID, toGUID);
        }
        if (CComPtr<IKItem> piStored = GetLink(fromGUID, toGUID, false, std::wstring())) {
            HandleExistingItem(piStored);
            return false;
        }
        piItem = CKServiceCalls::AddToStore(piDS, piItem, CComVariant(4, VT_INT));
        DispatchEventItem(EKSyncEventType_ItemAddedPC, piItem, CJException());
        PutStatus(piEvent, ITEM_STATUS_ADDED);
        return true;
    }

    bool bDated =
        CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
    if (bDated) {
        m_piParentItem = piItem;
        m_bSkipNextLink = false;
        m_nReceiveState = ReceiveState_None;
        HandleRemovedItems();
    }
    if (m_nReceiveState == ReceiveState_Unchanged) return false;

    // Tags and contact contexts the store has already stand for the device's ones: later
    // links to them are pointed at the stored item.
    const bool bTag = IsItemType(piItem, MIMETYPE_TAG) || IsItemType(piItem, MIMETYPE_LOCATIONTAG);
    if (bTag || IsItemType(piItem, MIMETYPE_CONTACTCONTEXT)) {
        CComPtr<IKItem> piFound =
            bTag
                ? GetItem(SCHEMA_TYPE_ITEM, TextOf(piItem, METADATA_PROPERTY_ITEMTYPE),
                          METADATA_PROPERTY_TITLE, false,
                          CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_TITLE, METADATA_NS))
                : GetItem(
                      SCHEMA_TYPE_CONTACTCONTEXT, MIMETYPE_CONTACTCONTEXT, METADATA_PROPERTY_NUMBER,
                      false,
                      CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_NUMBER, METADATA_NS));
        if (piFound) {
            m_GUIDMap[CKServiceCalls::GetGUID(piItem)] = CKServiceCalls::GetGUID(piFound);
            return false;
        }
    }

    if (m_nReceiveState == ReceiveState_Updated && IsItemType(piItem, MIMETYPE_CALENDARCONTEXT)) {
        LONG nCalendarType = ToInt32(
            CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_CALENDARTYPE, METADATA_NS));
        std::wstring title = TextOf(piItem, METADATA_PROPERTY_TITLE);
        CComPtr<IKItem> piFound =
            CKServiceCalls::Find(GetLinkedCalendarItems(m_piParentItem, nCalendarType),
                                 METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title.c_str()));
        if (piFound) {
            // The parent keeps this calendar context and the link to it; the device's own
            // link to it comes next and is not stored.
            if (CComPtr<IKItem> piLink =
                    GetLink(CKServiceCalls::GetGUID(m_piParentItem),
                            CKServiceCalls::GetGUID(piFound), false, std::wstring()))
                HandleExistingItem(piLink);
            HandleExistingItem(piFound);
            m_bSkipNextLink = true;
            return false;
        }
    }
    if (m_nReceiveState == ReceiveState_Updated && IsItemType(piItem, MIMETYPE_LOCATIONCONTEXT)) {
        m_bSkipNextLink = true;
        return false;
    }

    std::wstring guid = CKServiceCalls::GetGUID(piItem);
    if (CJGUID::StringToGUID(guid) == GUID_NULL)
        JTHROW(ErrorText_ItemWithoutGUID(), SYNC_ERR_ITEM_WITHOUT_GUID,
               L"CK2XService::OnItemReceived");

    CComPtr<IKItem> piStored = GetItem(guid, true);
    if (!piStored) {
        piItem = CKServiceCalls::AddToStore(piDS, piItem, CComVariant(4, VT_INT));
        DispatchEventItem(EKSyncEventType_ItemAddedPC, piItem, CJException());
        HandleImageFromKC(piItem);
        PutStatus(piEvent, ITEM_STATUS_ADDED);
        return true;
    }

    // The stored item is as new as the newest of itself, its links and what they reach.
    CComPtr<IKEnum> piAround = NewEnum();
    CKServiceCalls::Append(piAround, piStored, CKServiceCalls::Missing());
    CComPtr<IKEnum> piLinks = GetItemLinks(piStored, nullptr);
    Check(CKServiceCalls::Use(piAround.p)->Append(piLinks), piAround.p);
    Check(piAround->Append(GetLinkedItems(piLinks)), piAround.p);
    double dLatest = GetLatestDate(piAround);
    double dReceived = CKServiceCalls::ToDouble(
        CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));

    if (dReceived - dLatest > OLE_DATE_ONE_SECOND) {
        CKServiceCalls::Use(m_piRemovedItems.p);
        Check(m_piRemovedItems->Append(GetExistingLinks(piItem)), m_piRemovedItems.p);
        Check(m_piRemovedItems->Append(GetLinkedCalendarItems(piItem, -1)), m_piRemovedItems.p);
        CKServiceCalls::UpdateInStore(piDS, piItem, CComVariant(8, VT_INT));
        DispatchEventItem(EKSyncEventType_ItemUpdatedPC, piItem, CJException());
        HandleImageFromKC(piItem);
        PutStatus(piEvent, ITEM_STATUS_UPDATED);
        m_nReceiveState = ReceiveState_Updated;
        return true;
    }
    PutStatus(piEvent, ITEM_STATUS_IGNORED);
    DispatchEventItem(EKSyncEventType_ItemIgnoredPC, piItem, CJException());
    // An undated item has no date to be unchanged by: skipping the rest of the group for
    // it would leave the links the device reports again among the removal candidates.
    if (bDated) m_nReceiveState = ReceiveState_Unchanged;
    return true;
}

void CK2XService::ResetReceiveStateForRun() {
    std::shared_ptr<CRun> run = CurrentRun();
    CComPtr<IKDataStore> piDS = GetDS();
    CComPtr<IUnknown> punkStore = piDS ? CKServiceCalls::IdentityOf(piDS) : nullptr;
    bool bSameRun = !m_pReceiveRun.owner_before(run) && !run.owner_before(m_pReceiveRun);
    if (bSameRun && punkStore.IsEqualObject(m_punkReceiveStore)) return;
    // A mapping or a candidate of another run, or of another store, would point this
    // run's links at items it does not have, or delete what the device still has.
    ResetReceiveState();
    m_pReceiveRun = run;
    m_punkReceiveStore = punkStore;
}

void CK2XService::ResetReceiveState() {
    JTRY {
        m_GUIDMap.clear();
        m_piRemovedItems = NewEnum();
        m_nReceiveState = ReceiveState_None;
        m_bSkipNextLink = false;
        m_piParentItem.Release();
    }
    JCATCH(L"CK2XService::ResetReceiveState")
}

void CK2XService::ReportItemStatus(IKItem* piEvent, IKItem* piItem) {
    CComPtr<IKEnum> piStatusItems = m_ItemStatusEnum;
    Check(CKServiceCalls::Use(piStatusItems.p)->Clear(), piStatusItems.p);
    CKServiceCalls::Append(piStatusItems, piItem, CKServiceCalls::Missing());
    LONG nStatus = ToInt32(CKServiceCalls::GetProperty(piEvent, TRANSFER_EVENT_PROPERTY_ITEMSTATUS,
                                                       TRANSFER_EVENT_NS));
    CComVariant vStatuses;
    CJVariant::IntVectorToVariant(vStatuses, {nStatus});
    CComPtr<IKTransfer> piTransfer = m_piTransfer;
    Check(CKServiceCalls::Use(piTransfer.p)->SetItemStatus(piStatusItems, vStatuses), piTransfer.p);
}

// ---- Pictures and their albums ----------------------------------------------------------

void CK2XService::HandleImageFromKC(CComPtr<IKItem> piItem) {
    JTRY {
        try {
            JTRY {
                CKDSTransaction transaction(GetDS());
                // Raised once the albums and links are committed: a client must never
                // hear of a record that a failure then discards.
                std::vector<CComPtr<IKItem>> added;
                CComPtr<IUnknown> punkPlugin = GetPlugin(piItem);
                CComPtr<IKAlbumPlugin> piAlbumPlugin;
                if (punkPlugin) punkPlugin.QueryInterface(&piAlbumPlugin);
                if (piAlbumPlugin) {
                    CComBSTR uri(TextOf(piItem, METADATA_PROPERTY_URI).c_str());
                    CComVariant vNames;
                    Check(piAlbumPlugin->GetAlbumNames(uri, &vNames), piAlbumPlugin.p);
                    std::vector<std::wstring> names;
                    if (vNames.vt == (VT_ARRAY | VT_BSTR))
                        names = CJVariant::VariantToStringVector(vNames);
                    std::wstring itemGUID = CKServiceCalls::GetGUID(piItem);
                    for (const std::wstring& name : names) {
                        CComPtr<IKItem> piAlbum = GetAlbum(name);
                        if (!piAlbum) {
                            piAlbum = NewItem();
                            CKServiceCalls::PutSchemaType(piAlbum, SCHEMA_TYPE_ALBUM);
                            PutText(piAlbum, METADATA_PROPERTY_ITEMTYPE, MIMETYPE_ALBUM);
                            PutText(piAlbum, METADATA_PROPERTY_TITLE, name);
                            CKServiceCalls::AddToStore(GetDS(), piAlbum, CKServiceCalls::Missing());
                            added.push_back(piAlbum);
                        }
                        std::wstring albumGUID = CKServiceCalls::GetGUID(piAlbum);
                        if (GetLink(albumGUID, itemGUID, true, LINK_RELATION_RELATED)) continue;
                        CComPtr<IKItem> piLink = NewItem();
                        PutText(piLink, METADATA_PROPERTY_FROMGUID, albumGUID);
                        PutText(piLink, METADATA_PROPERTY_TOGUID, itemGUID);
                        PutText(piLink, METADATA_PROPERTY_RELATION, LINK_RELATION_RELATED);
                        CKServiceCalls::AddToStore(GetDS(), piLink, CKServiceCalls::Missing());
                        added.push_back(piLink);
                    }
                }
                transaction.Commit();
                for (const CComPtr<IKItem>& piAdded : added)
                    DispatchEventItem(EKSyncEventType_ItemAddedPC, piAdded, CJException());
            }
            JCATCH(L"CK2XService::HandleImageFromKC")
        } catch (const CJException& error) {
            // The picture itself is stored; only its albums are lost.
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", error.GetFullText());
        }
    }
    JCATCH_LOG(L"CK2XService::HandleImageFromKC")
}

CComPtr<IUnknown> CK2XService::GetPlugin(CComPtr<IKItem> piItem) {
    JTRY {
        if (!piItem) return nullptr;
        if (!m_piItemPluginFactory) {
            CComPtr<IUnknown> created = m_ClassFactory.CreateObject(
                CLSID_KItemPluginFactory, L"KItemPluginsLib::KItemPluginFactory");
            CComPtr<IKItemPluginFactory> piFactory;
            if (created) created.QueryInterface(&piFactory);
            m_piItemPluginFactory = piFactory;
        }
        IKItemPluginFactory* piFactory = CKServiceCalls::Use(m_piItemPluginFactory.p);
        CComPtr<IKItemPlugin> piPlugin;
        if (CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS)) {
            CComBSTR itemType(TextOf(piItem, METADATA_PROPERTY_ITEMTYPE).c_str());
            Check(piFactory->GetPluginForType(itemType, &piPlugin), piFactory);
        } else if (CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_URI, METADATA_NS)) {
            CComBSTR uri(TextOf(piItem, METADATA_PROPERTY_URI).c_str());
            Check(piFactory->GetPluginForURI(uri, &piPlugin), piFactory);
        }
        return CComPtr<IUnknown>(piPlugin.p);
    }
    JCATCH(L"CK2XService::GetPlugin")
}

CComPtr<IKItem> CK2XService::GetAlbum(const std::wstring& title) {
    JTRY {
        std::wstring selector = platform::FormatW(L"%s*", SCHEMA_TYPE_ALBUM);
        std::wstring filter =
            platform::FormatW(m_strTitleFilter.c_str(), KDataStoreEscapeFilterValue(title));
        return CKServiceCalls::First(CKServiceCalls::Query(GetDS(), selector, filter));
    }
    JCATCH(L"CK2XService::GetAlbum")
}

// ---- Existing and removed items ---------------------------------------------------------

CComPtr<IKEnum> CK2XService::GetExistingLinks(CComPtr<IKItem> piItem) {
    JTRY {
        CComPtr<IKEnum> piResult = NewEnum();
        CComPtr<IKEnum> piLinks = GetItemLinks(piItem, nullptr);
        for (LONG i = 0; i < CKServiceCalls::Count(piLinks); ++i) {
            CComPtr<IKItem> piLink = CKServiceCalls::ItemAt(piLinks, i);
            // A link whose target is gone is no context of the item; it must not make
            // every later update of the item fail.
            CComPtr<IKItem> piTarget = GetLinkedItem(piLink, nullptr);
            if (!piTarget) continue;
            if (IsItemType(piTarget, MIMETYPE_TAG) || IsItemType(piTarget, MIMETYPE_LOCATIONTAG) ||
                IsItemType(piTarget, MIMETYPE_CALENDARCONTEXT))
                CKServiceCalls::Append(piResult, piLink, CKServiceCalls::Missing());
        }
        return piResult;
    }
    JCATCH(L"CK2XService::GetExistingLinks")
}

CComPtr<IKEnum> CK2XService::GetLinkedCalendarItems(CComPtr<IKItem> piItem, LONG nCalendarType) {
    JTRY {
        CComPtr<IKEnum> piResult = NewEnum();
        CComPtr<IKEnum> piLinks = GetItemLinks(piItem, nullptr);
        for (LONG i = 0; i < CKServiceCalls::Count(piLinks); ++i) {
            CComPtr<IKItem> piTarget = GetLinkedItem(CKServiceCalls::ItemAt(piLinks, i), nullptr);
            // Only a calendar context has a calendar type to read.
            if (!piTarget || !IsItemType(piTarget, MIMETYPE_CALENDARCONTEXT)) continue;
            LONG nTargetType = ToInt32(
                CKServiceCalls::GetProperty(piTarget, METADATA_PROPERTY_CALENDARTYPE, METADATA_NS));
            if (nCalendarType == -1 || nCalendarType == nTargetType)
                CKServiceCalls::Append(piResult, piTarget, CKServiceCalls::Missing());
        }
        return piResult;
    }
    JCATCH(L"CK2XService::GetLinkedCalendarItems")
}

double CK2XService::GetLatestDate(CComPtr<IKEnum> piItems) {
    JTRY {
        double dLatest = 0.0;
        for (LONG i = 0; i < CKServiceCalls::Count(piItems); ++i) {
            double d = CKServiceCalls::ToDouble(
                CKServiceCalls::GetProperty(CKServiceCalls::ItemAt(piItems, i),
                                            METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
            if (!(d < dLatest)) dLatest = d;
        }
        return dLatest;
    }
    JCATCH(L"CK2XService::GetLatestDate")
}

void CK2XService::HandleExistingItem(CComPtr<IKItem> piItem) {
    JTRY {
        if (!m_piRemovedItems || CKServiceCalls::Count(m_piRemovedItems) == 0) return;
        std::wstring guid = CKServiceCalls::GetGUID(piItem);
        for (LONG i = 0; i < CKServiceCalls::Count(m_piRemovedItems); ++i) {
            if (!SameGUIDText(CKServiceCalls::GetGUID(CKServiceCalls::ItemAt(m_piRemovedItems, i)),
                              guid))
                continue;
            Check(m_piRemovedItems->Remove(CComVariant(static_cast<int>(i), VT_INT)),
                  m_piRemovedItems.p);
            return;
        }
    }
    JCATCH(L"CK2XService::HandleExistingItem")
}

void CK2XService::HandleRemovedItems() {
    JTRY {
        if (!m_piRemovedItems || CKServiceCalls::Count(m_piRemovedItems) == 0) return;
        // A failed delete keeps the list, so that the next group's end tries again.
        CKServiceCalls::DeleteFromStore(GetDS(), m_piRemovedItems);
        Check(m_piRemovedItems->Clear(), m_piRemovedItems.p);
    }
    JCATCH(L"CK2XService::HandleRemovedItems")
}

void CK2XService::DiscardRemovedItems() {
    JTRY {
        if (m_piRemovedItems) Check(m_piRemovedItems->Clear(), m_piRemovedItems.p);
    }
    JCATCH(L"CK2XService::DiscardRemovedItems")
}
