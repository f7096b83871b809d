// CKServiceBase<T>: the common core of both synchronization engines, T being the engine
// class (CKSynchronizationService, CK2XService). It holds what an engine's COM methods,
// its worker and its event handler share for a run: the data store, the bound transfer
// with the values read from it, the accepted item types, the transfer's capabilities,
// the embedded batcher, the run's enumerations, three hand-over events, the last run's
// error and the run flags. It is the engine's subscriber to the bound transfer's events
// (CKEventListener: T overrides OnEvent) and the engine's event source towards its own
// clients (CKEventDispatcher<T>).
//
// T is a COM class over CComObjectRootEx<CComMultiThreadModel> and CComCoClass, names
// itself with DECLARE_CLASS_NAME (the error entries of these members then read
// "CKServiceBase<class CKSynchronizationService>::InitTransfer"), lists the connection
// point for IKEventSink, creates the three events in FinalConstruct and calls
// ClearTransfer in FinalRelease, before its own members go.
//
// Threads: InitTransfer and ClearTransfer run on one thread at a time (the engine
// serialises them); every other member may run on any thread, several at once, and only
// reads the binding. The sync-table writers, Add and Delete take one lock of the base's
// own for each lookup-and-write, so that they see each other's writes still queued in
// the batcher. The three events may be set, waited on and re-created from any thread
// (CKServiceEvent). Every member raises a CJException, except GetDS, the constructor and
// the destructor.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KDataStore/KDatastoreBatcher.h"
#include "KDataStoreLib.h"
#include "KEvent/KEventDispatcher.h"
#include "KEvent/KEventListener.h"
#include "KItemPluginsLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KSynchronizationService/KServiceEvent.h"
#include "KSynchronizationService/KSyncEnums.h"
#include "KSynchronizationService/KSyncErrors.h"
#include "KTransferLib.h"
#include "atl/Atl.h"
#include "common/JCOMClassFactory.h"
#include "common/JCOMUtilities.h"
#include "common/JException.h"
#include "common/JGUID.h"
#include "common/JLock.h"
#include "common/JLogging.h"
#include "common/JString.h"
#include "common/JTime.h"
#include "common/JVariant.h"

// The COM calls the service base makes, each as the compiler's interface wrappers make
// it: a failed HRESULT is raised as a _com_error with the callee's error information, and
// a null interface pointer as E_POINTER, so the member that made the call adds its entry.
// No state; any thread.
class CKServiceCalls {
public:
    static CComVariant Missing();
    static CComPtr<IUnknown> IdentityOf(IUnknown* punk);

    // A new "KItemsLib::KItem" or "KItemsLib::KEnum", straight from the COM runtime; null
    // when the object lacks the interface (using it then raises E_POINTER).
    static CComPtr<IKItem> NewItem();
    static CComPtr<IKEnum> NewEnum();
    // The same through a cache of class objects: a run makes several objects per item,
    // and each creation by class id alone reads the registry.
    static CComPtr<IKItem> NewItem(CJCOMClassFactory& factory);
    static CComPtr<IKEnum> NewEnum(CJCOMClassFactory& factory);

    static CComPtr<IKProperties> Properties(IKItem* piItem);
    static bool HasProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
    static CComVariant GetProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
    // Fetches the item's property collection afresh for the one write.
    static void PutProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns,
                            const VARIANT& value);
    // The VARIANT's text by a change of type to VT_BSTR, failing with its HRESULT.
    static std::wstring ToText(const VARIANT& value);

    static CComPtr<IKItem> Configuration(IKTransferInfo* piInfo);
    static CComVariant AcceptedTypes(IKTransferInfo* piInfo);
    static bool QueryCapability(IKTransfer* piTransfer, LONG nCapability);
    static std::wstring DataStoreID(IKDataStore* piDS);
    static CComPtr<IKItemPlugin> GetPlugin(IKItemPluginFactory* piFactory, IKItem* piItem);

    static std::wstring GetGUID(IKItem* piItem);
    static void PutGUID(IKItem* piItem, const std::wstring& guid);
    static void PutSchemaType(IKItem* piItem, const wchar_t* schemaType);
    static void PutModified(IKItem* piItem, bool bModified);
    static bool IsOfType(IKDataStore* piDS, IKItem* piItem, const std::wstring& schemaType);

    // IKDataStore::Query with the missing order; never null on success.
    static CComPtr<IKEnum> Query(IKDataStore* piDS, const std::wstring& selector,
                                 const std::wstring& filter);
    static LONG Count(IKEnum* piEnum);
    // The element at the index (VT_INT) as an item; null when it is no item.
    static CComPtr<IKItem> ItemAt(IKEnum* piEnum, LONG index);
    // Element 0 when there is one, else null.
    static CComPtr<IKItem> First(IKEnum* piEnum);
    static void Append(IKEnum* piEnum, IKItem* piItem, const VARIANT& key);
    static CComPtr<IKItem> Find(IKEnum* piEnum, const wchar_t* name, const wchar_t* ns,
                                const VARIANT& value);
    static CComPtr<IKEnum> FindAll(IKEnum* piEnum, const wchar_t* name, const wchar_t* ns,
                                   const VARIANT& value);

    static CComPtr<IKItem> AddToStore(IKDataStore* piDS, IKItem* piItem, const VARIANT& flags);
    static CComPtr<IKItem> UpdateInStore(IKDataStore* piDS, IKItem* piItem, const VARIANT& flags);
    static void DeleteFromStore(IKDataStore* piDS, IUnknown* punkItems);
    // The pointer itself; E_POINTER for null.
    template <class I>
    static I* Use(I* pi) {
        if (!pi) _com_issue_error(E_POINTER);
        return pi;
    }
    // The VARIANT as a double by a change of type to VT_R8, failing with its HRESULT.
    static double ToDouble(const VARIANT& value);
    // The GUID text in the one form the store compares by (lower case, braces); a text
    // that is no GUID stays as it is.
    static std::wstring CanonicalGUID(const std::wstring& text);

    // One comparison of a filter: type, a point, the property, the operator as given
    // (with its blanks: "=", " = ", "!= ", " LIKE ") and the value as a quoted literal,
    // escaped by the data store's rule.
    static std::wstring Comparison(const wchar_t* schemaType, const wchar_t* property,
                                   const wchar_t* op, std::wstring_view value);
    // A LIKE comparison that matches the value itself (ignoring ASCII case): its "%" and
    // "_" are escaped as well, so that a value cannot widen the match.
    static std::wstring LikeComparison(const wchar_t* schemaType, const wchar_t* property,
                                       std::wstring_view value);
};

template <class T>
class CKServiceBase : public CKEventListener, public CKEventDispatcher<T> {
public:
    CKServiceBase();
    ~CKServiceBase() override;

    // A new reference to the data store; null when none was set. Never fails.
    CComPtr<IKDataStore> GetDS();
    // The plug-in that serves the item, null when none does; the plug-in factory is made
    // on first use and kept until ClearTransfer.
    CComPtr<IKItemPlugin> GetItemPlugin(CComPtr<IKItem> piItem);

    // Binds the transfer: reads its accepted types, configuration "UID" and "ProductCode"
    // and capabilities 1 to 7, writes the data store's identity into its configuration as
    // "ClientID", makes m_ItemStatusEnum and subscribes to its events. The same object
    // again changes nothing; another one first ends the subscription to the one bound
    // before. A failure leaves the base unbound (m_bTransferInitialized false) with the
    // steps before it done.
    void InitTransfer(CComPtr<IKTransfer> piTransfer);
    // Ends the subscription, releases the transfer and the run state, releases every
    // thread waiting on the three events and re-creates them unsignalled, and clears the
    // per-transfer flags. Keeps the data store, the batcher and its flag, m_bAsynchronous,
    // m_bUseSetRemoteItemDelete and m_bUpdateTransferItemLinks.
    void ClearTransfer();

    // Type tests. The data store's schema alone decides schema types; item types compare
    // "ItemType" (METADATA_NS) by its text, exactly. A link is never an accepted item.
    bool IsSchemaType(CComPtr<IKItem> piItem, const std::wstring& schemaType);
    bool IsLink(CComPtr<IKItem> piItem);
    bool IsAcceptedItemType(CComPtr<IKItem> piItem);
    bool IsItemType(CComPtr<IKItem> piItem, const std::wstring& itemType);

    // Lookups: one query each, asked of the data store at once (a write still queued in
    // the batcher is not seen), or, where the caller gives the candidates, a search of
    // them. Finding nothing gives null or an empty enumeration, never an error.
    //
    // The links leaving the item; from the store, never those of relation "transcoded".
    CComPtr<IKEnum> GetItemLinks(CComPtr<IKItem> piItem, CComPtr<IKEnum> piLinks);
    // The item the link's "ToGUID" names.
    CComPtr<IKItem> GetLinkedItem(CComPtr<IKItem> piLink, CComPtr<IKEnum> piItems);
    // For each link in order, its target in the store; links that point nowhere add
    // nothing. Raises the failures of its calls as they are, without an entry of its own.
    CComPtr<IKEnum> GetLinkedItems(CComPtr<IKEnum> piLinks);
    // The first record of the schema type whose property equals (exact) or is like the
    // value's text and whose "ItemType" is itemType; null for a VT_EMPTY value. "Like"
    // compares without regard to ASCII case; the value's own "%" and "_" are no wildcards.
    CComPtr<IKItem> GetItem(const std::wstring& schemaType, const std::wstring& itemType,
                            const std::wstring& propertyName, bool exact, const VARIANT& value);
    // The item or link with that GUID, with all its properties or with "LastModifiedDate"
    // only; null, without a query, for a text that reads as the null GUID.
    CComPtr<IKItem> GetItem(const std::wstring& guid, bool dateOnly);
    CComPtr<IKItem> GetLink(const std::wstring& guid, bool dateOnly);
    // The first link between the two items, of that relation when it is not empty.
    CComPtr<IKItem> GetLink(const std::wstring& fromGUID, const std::wstring& toGUID, bool dateOnly,
                            const std::wstring& relation);

    // The sync table: one "SyncTransfer" record per transfer UID, one "SyncItem" record per
    // (transfer record, item). The last three work on the bound transfer record
    // (m_piTransferItem) and, with m_bUseDataStoreBatcher, queue their writes; the table
    // then ends as it would have without the batcher, also when one item's record is
    // replaced or removed while an earlier write of it is still queued.
    //
    // The transfer's record, found by its configuration's "UID" or created (at once, with
    // the configuration's "AcceptedTypes"), under a system-wide lock, so that two first
    // bindings of one UID make one record. An empty "UID" fails with 57008. The record
    // carries "AcceptedTypes" as an array of strings.
    CComPtr<IKItem> GetTransferItemImpl(CComPtr<IKTransfer> piTransfer);
    // The first "SyncTransfer" record of that UID, "AcceptedTypes" as an array; or null.
    CComPtr<IKItem> GetTransferItemImplUID(const std::wstring& transferUID);
    // One new item per record of the bound transfer: the item's GUID, and as its
    // "LastModifiedDate" the time of its last synchronization.
    CComPtr<IKEnum> GetSyncTableItems();
    // The GUIDs of those items in canonical form, without an item made for each.
    std::set<std::wstring> GetSyncTableItemGUIDs();
    void SetSyncTableItem(const std::wstring& itemGUID, DATE dtSync);
    void DeleteSyncTableItem(const std::wstring& itemGUID);

    // Adding and deleting items. Add stores an item or link that came from outside: a link
    // is updated when the store has it, else added; an item (GUID required, 57004) is
    // added when the store lacks it, updated when it is newer than the PC copy by more
    // than one second, else left as it is. It returns ITEM_STATUS_ADDED, _UPDATED,
    // _IGNORED, or _ERROR after reporting the failure with EKSyncEventType_ItemErrorPC;
    // only a chain that carries 51032 is raised instead. With the batcher the writes are
    // queued (their added and updated events then come from the batcher's reports) and an
    // item still queued counts as present, so two adds of one item store it once.
    // piTransferItem is not consulted.
    LONG Add(CComPtr<IKItem> piItem, CComPtr<IKItem> piTransferItem, LONG nAddFlags);
    // Deletes the item from the store (queued with the batcher, then without an event).
    void Delete(CComPtr<IKItem> piItem);
    // Each add flag bit 1, 2, 4, 8 moved one place up; every other bit dropped.
    static LONG ConvertAddFlagsToUpdateFlags(LONG nAddFlags);
    // Forgets the batched writes remembered as not yet shown by the store: for an engine
    // whose batcher has committed everything and that goes on with another store.
    void ForgetQueuedWrites();

    // The decision on a device item the PC no longer offers: with m_bUseSetRemoteItemDelete
    // the client is asked (EKSyncEventType_QueryRemoteItemDelete) and nothing else
    // happens; else with m_bPreserveRemoteItems the device keeps it; else the item is
    // marked for a hard delete (TRANSFER_ITEM_NS "Delete", "DeleteMode") and appended to
    // m_DeleteList under its GUID. Without a delete list it fails with E_POINTER and
    // leaves the item unmarked.
    void HandleRemoteItemDelete(CComPtr<IKItem> piItem);
    void DispatchEventRemoteItemDelete(CComPtr<IKItem> piItem);

    // The synchronization events, new items in SYNC_EVENT_NS handed to the event source:
    // "Type" (VT_I4) alone; "Type" 3 and "ErrorXML"; "Type" 2 (VT_INT), "Done" and "Total"
    // (VT_I8); "Type", "Item" (the very object, VT_UNKNOWN) and, for types 11 and 16 only,
    // "ErrorXML". A failure means the event was not handed over.
    void DispatchEventType(LONG nType);
    void DispatchEventError(const CJException& error);
    void DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal);
    void DispatchEventItem(LONG nType, CComPtr<IKItem> piItem, const CJException& error);

protected:
    // While one of these lasts (an engine opens one for each run), the items, enumerations
    // and events the base makes come through a cache of class objects: a run makes
    // several per item, and each creation by class id alone reads the registry. Outside
    // runs every object is made by class id, so that a class registered in the meantime
    // is the one used. Scopes may overlap and end on any thread; the cache is emptied
    // when the last one ends.
    class CKObjectCacheScope {
    public:
        explicit CKObjectCacheScope(CKServiceBase& base) : m_Base(base) {
            ++m_Base.m_nObjectCacheScopes;
        }
        ~CKObjectCacheScope() {
            if (--m_Base.m_nObjectCacheScopes == 0) m_Base.m_ObjectFactory.Clear();
        }
        CKObjectCacheScope(const CKObjectCacheScope&) = delete;
        CKObjectCacheScope& operator=(const CKObjectCacheScope&) = delete;

    private:
        CKServiceBase& m_Base;
    };

    // "CKServiceBase<class CKSynchronizationService>::InitTransfer" for L"InitTransfer".
    static std::wstring Method(const wchar_t* pszMember);

    // Fields, in this order; the engines read and write them directly.
    CComPtr<IKDataStore> m_piDS;
    CComPtr<IKItemPluginFactory> m_piItemPluginFactory;
    std::wstring m_strTransferUID;
    std::wstring m_strProductCode;
    CComPtr<IKTransfer> m_piTransfer;
    // The bound transfer's "SyncTransfer" record, set by the engine after binding.
    CComPtr<IKItem> m_piTransferItem;
    CKDatastoreBatcher m_DatastoreBatcher;
    // Never cleared: once an engine was initialised with the batcher, it keeps it.
    bool m_bUseDataStoreBatcher = false;
    std::vector<std::wstring> m_AcceptedTypes;
    bool m_bAllTypesAccepted = false;
    CComPtr<IKEnum> m_SyncSubset;
    CComPtr<IKEnum> m_SendList;
    CComPtr<IKEnum> m_DeleteList;
    // Carries one item at a time when an item status is reported to the transfer.
    CComPtr<IKEnum> m_ItemStatusEnum;
    CKServiceEvent m_SyncDoneEvent;
    CKServiceEvent m_TransferDoneEvent;
    CJException m_SyncError;
    bool m_bTransferInitialized = false;
    bool m_bAsynchronous = false;
    bool m_bAllowReceive = false;
    bool m_bUseSetRemoteItemDelete = false;
    bool m_bPreserveRemoteItems = false;
    bool m_bUpdateTransferItemLinks = false;
    CKServiceEvent m_RemoteDeleteFlushEvent;
    // The answers to IKTransfer::QueryCapability for 1 to 7, at index value - 1.
    std::array<bool, 7> m_TransferCapabilities{};

private:
    // The configuration value's text, empty when the configuration has no such property;
    // the configuration is fetched afresh for the test and again for the read.
    std::wstring ReadConfigurationText(IKTransferInfo* piInfo, const wchar_t* name);
    void PutEventProperty(IKItem* piEvent, const wchar_t* name, const VARIANT& value);
    CComPtr<IKItem> GetByGUID(const wchar_t* schemaType, const std::wstring& guid, bool dateOnly);
    // A new item or enumeration as CKServiceCalls makes it, through m_ObjectFactory while
    // a CKObjectCacheScope is open.
    CComPtr<IKItem> NewObjectItem();
    CComPtr<IKEnum> NewObjectEnum();
    // The two halves of Add, which carry its entry (they have no handler chain of their
    // own). Called with m_QueuedWritesLock held.
    LONG AddLink(IKItem* piLink, LONG nAddFlags);
    LONG AddItem(IKItem* piItem, LONG nAddFlags);
    // The write queued for that GUID that the store may not show yet: true with the
    // date it wrote (VT_EMPTY for a link).
    bool FindQueuedItem(const std::wstring& guid, CComVariant& date);
    void RememberQueuedItem(const std::wstring& guid, const VARIANT& date);
    void ForgetQueuedItem(const std::wstring& guid);
    // The bound transfer's "SyncItem" records, from the store.
    CComPtr<IKEnum> SyncTableRecords();
    // The key of an item's queued sync-table record: the bound record's GUID and the item's.
    std::wstring QueuedSyncRecordKey(const std::wstring& itemGUID);

    // Guards the writes queued in the batcher that the store does not show yet, and
    // makes each lookup-and-queue of one item one step. Taken before the batcher's locks
    // (its queue is written with this lock held), never while one of them is held; the
    // batcher's reports do not come back here.
    CJCOMLock m_QueuedWritesLock;
    // Sync-table records added through the batcher, by QueuedSyncRecordKey.
    std::map<std::wstring, CComPtr<IKItem>> m_QueuedSyncRecords;
    // Items and links added or updated through the batcher, by canonical GUID: the
    // "LastModifiedDate" they were written with.
    std::map<std::wstring, CComVariant> m_QueuedItems;
    // How many CKObjectCacheScope are open; while any is, the base's new items and
    // enumerations come through m_ObjectFactory (which every thread may use at once).
    std::atomic<int> m_nObjectCacheScopes{0};
    CJCOMClassFactory m_ObjectFactory;
};

// ---- Construction, accessors --------------------------------------------------------------

template <class T>
std::wstring CKServiceBase<T>::Method(const wchar_t* pszMember) {
    return std::wstring(L"CKServiceBase<class ") + T::GetClassNameW() + L">::" + pszMember;
}

template <class T>
CKServiceBase<T>::CKServiceBase() {
    // Nothing here can fail: the fields take their initial values, and the event handles
    // are made by the engine's FinalConstruct.
}

template <class T>
CKServiceBase<T>::~CKServiceBase() {
    // The detach comes first: T is gone already, and an event still being delivered must
    // not reach an OnEvent that no longer exists. ClearTransfer then finds no
    // subscription left to end.
    JTRY {
        CKEventListener::Clear();
    }
    JCATCH_LOG(Method(L"~CKServiceBase"))
    JTRY {
        ClearTransfer();
    }
    JCATCH_LOG(Method(L"~CKServiceBase"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::NewObjectItem() {
    return m_nObjectCacheScopes > 0 ? CKServiceCalls::NewItem(m_ObjectFactory)
                                    : CKServiceCalls::NewItem();
}

template <class T>
CComPtr<IKEnum> CKServiceBase<T>::NewObjectEnum() {
    return m_nObjectCacheScopes > 0 ? CKServiceCalls::NewEnum(m_ObjectFactory)
                                    : CKServiceCalls::NewEnum();
}

template <class T>
CComPtr<IKDataStore> CKServiceBase<T>::GetDS() {
    return m_piDS;
}

template <class T>
CComPtr<IKItemPlugin> CKServiceBase<T>::GetItemPlugin(CComPtr<IKItem> piItem) {
    JTRY {
        if (!m_piItemPluginFactory) {
            CComPtr<IUnknown> created = CJCOMUtils::CreateObject(
                CLSID_KItemPluginFactory, L"KItemPluginsLib::KItemPluginFactory", CLSCTX_ALL);
            CComPtr<IKItemPluginFactory> piFactory;
            created.QueryInterface(&piFactory);
            m_piItemPluginFactory = piFactory;
        }
        return CKServiceCalls::GetPlugin(m_piItemPluginFactory, piItem);
    }
    JCATCH(Method(L"GetItemPlugin"))
}

// ---- Transfer binding ---------------------------------------------------------------------

template <class T>
void CKServiceBase<T>::InitTransfer(CComPtr<IKTransfer> piTransfer) {
    JTRY {
        if (m_bTransferInitialized && m_piTransfer && m_piTransfer.IsEqualObject(piTransfer))
            return;
        if (m_piTransfer) {
            CKEventListener::Unadvise(CKServiceCalls::IdentityOf(m_piTransfer));
            m_bTransferInitialized = false;
        }
        m_piTransfer = piTransfer;

        CComPtr<IKTransferInfo> piInfo;
        if (m_piTransfer) m_piTransfer.QueryInterface(&piInfo);
        m_AcceptedTypes = CJVariant::VariantToStringVector(CKServiceCalls::AcceptedTypes(piInfo));
        m_bAllTypesAccepted = m_AcceptedTypes.size() == 1 && m_AcceptedTypes.front() == L"*";
        m_strTransferUID = ReadConfigurationText(piInfo, TRANSFER_CONFIG_PROPERTY_UID);
        m_strProductCode = ReadConfigurationText(piInfo, TRANSFER_CONFIG_PROPERTY_PRODUCTCODE);

        CComVariant vClientID(CKServiceCalls::DataStoreID(GetDS()).c_str());
        CKServiceCalls::PutProperty(CKServiceCalls::Configuration(piInfo),
                                    TRANSFER_CONFIG_PROPERTY_CLIENTID, TRANSFER_CONFIG_NS,
                                    vClientID);

        for (LONG n = 1; n <= static_cast<LONG>(m_TransferCapabilities.size()); ++n)
            m_TransferCapabilities[n - 1] = CKServiceCalls::QueryCapability(m_piTransfer, n);

        // Made before the subscription: from the Advise on, the transfer's events reach
        // OnEvent on the transfer's threads, and the engine reports item statuses through
        // this enumeration there.
        m_ItemStatusEnum = NewObjectEnum();
        CKEventListener::Advise(CKServiceCalls::IdentityOf(m_piTransfer));
        m_bTransferInitialized = true;
    }
    JCATCH(Method(L"InitTransfer"))
}

template <class T>
void CKServiceBase<T>::ClearTransfer() {
    JTRY {
        if (m_piTransfer) {
            CKEventListener::Unadvise(CKServiceCalls::IdentityOf(m_piTransfer));
            m_piTransfer.Release();
        }
        m_piItemPluginFactory.Release();
        m_strTransferUID.clear();
        m_strProductCode.clear();
        m_AcceptedTypes.clear();
        m_bAllTypesAccepted = false;
        m_SyncSubset.Release();
        m_SendList.Release();
        m_DeleteList.Release();
        m_ItemStatusEnum.Release();
        // Re-creating retires each event, which releases every thread waiting on it,
        // also one that took it just before; the next run starts unsignalled.
        for (CKServiceEvent* pEvent :
             {&m_SyncDoneEvent, &m_TransferDoneEvent, &m_RemoteDeleteFlushEvent}) {
            if (pEvent->HasHandle()) pEvent->Set();
            pEvent->Init(false, false, nullptr);
        }
        m_SyncError.Clear();
        m_piTransferItem.Release();
        m_bTransferInitialized = false;
        m_bAllowReceive = false;
        m_bPreserveRemoteItems = false;
        m_TransferCapabilities.fill(false);
        CJLockHolder hold(m_QueuedWritesLock);
        m_QueuedSyncRecords.clear();
        m_QueuedItems.clear();
    }
    JCATCH(Method(L"ClearTransfer"))
}

template <class T>
std::wstring CKServiceBase<T>::ReadConfigurationText(IKTransferInfo* piInfo, const wchar_t* name) {
    JTRY {
        if (!CKServiceCalls::HasProperty(CKServiceCalls::Configuration(piInfo), name,
                                         TRANSFER_CONFIG_NS))
            return std::wstring();
        return CKServiceCalls::ToText(CKServiceCalls::GetProperty(
            CKServiceCalls::Configuration(piInfo), name, TRANSFER_CONFIG_NS));
    }
    JCATCH(Method(L"ReadConfigurationText"))
}

// ---- Synchronization events ---------------------------------------------------------------

template <class T>
void CKServiceBase<T>::PutEventProperty(IKItem* piEvent, const wchar_t* name,
                                        const VARIANT& value) {
    CKServiceCalls::PutProperty(piEvent, name, SYNC_EVENT_NS, value);
}

template <class T>
void CKServiceBase<T>::DispatchEventType(LONG nType) {
    JTRY {
        CComPtr<IKItem> piEvent = NewObjectItem();
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TYPE, CComVariant(nType));
        CKEventDispatcher<T>::DispatchEvent(piEvent);
    }
    JCATCH(Method(L"DispatchEventType"))
}

template <class T>
void CKServiceBase<T>::DispatchEventError(const CJException& error) {
    JTRY {
        CComPtr<IKItem> piEvent = NewObjectItem();
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TYPE,
                         CComVariant(static_cast<LONG>(EKSyncEventType_Error)));
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_ERRORXML, CComVariant(error.ToXML().c_str()));
        CKEventDispatcher<T>::DispatchEvent(piEvent);
    }
    JCATCH(Method(L"DispatchEventError"))
}

template <class T>
void CKServiceBase<T>::DispatchEventProgress(LONGLONG nDone, LONGLONG nTotal) {
    JTRY {
        CComPtr<IKItem> piEvent = NewObjectItem();
        // Progress alone carries its type as VT_INT; readers accept both.
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TYPE,
                         CComVariant(static_cast<int>(EKSyncEventType_Progress), VT_INT));
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_DONE, CComVariant(nDone));
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TOTAL, CComVariant(nTotal));
        CKEventDispatcher<T>::DispatchEvent(piEvent);
    }
    JCATCH(Method(L"DispatchEventProgress"))
}

template <class T>
void CKServiceBase<T>::DispatchEventItem(LONG nType, CComPtr<IKItem> piItem,
                                         const CJException& error) {
    JTRY {
        CComPtr<IKItem> piEvent = NewObjectItem();
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TYPE, CComVariant(nType));
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_ITEM,
                         CComVariant(static_cast<IUnknown*>(piItem.p)));
        if (nType == EKSyncEventType_ItemErrorPC || nType == EKSyncEventType_ItemErrorTransfer)
            PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_ERRORXML,
                             CComVariant(error.ToXML().c_str()));
        CKEventDispatcher<T>::DispatchEvent(piEvent);
    }
    JCATCH(Method(L"DispatchEventItem"))
}

// ---- Item type tests ----------------------------------------------------------------------

template <class T>
bool CKServiceBase<T>::IsSchemaType(CComPtr<IKItem> piItem, const std::wstring& schemaType) {
    JTRY {
        return CKServiceCalls::IsOfType(GetDS(), piItem, schemaType);
    }
    JCATCH(Method(L"IsSchemaType"))
}

template <class T>
bool CKServiceBase<T>::IsLink(CComPtr<IKItem> piItem) {
    JTRY {
        return IsSchemaType(piItem, SCHEMA_TYPE_LINK);
    }
    JCATCH(Method(L"IsLink"))
}

template <class T>
bool CKServiceBase<T>::IsAcceptedItemType(CComPtr<IKItem> piItem) {
    JTRY {
        if (IsSchemaType(piItem, SCHEMA_TYPE_LINK)) return false;
        if (m_bAllTypesAccepted) return true;
        if (!CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS))
            return false;
        CComVariant vItemType =
            CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS);
        for (const std::wstring& accepted : m_AcceptedTypes)
            if (CKServiceCalls::ToText(vItemType) == accepted) return true;
        return false;
    }
    JCATCH(Method(L"IsAcceptedItemType"))
}

template <class T>
bool CKServiceBase<T>::IsItemType(CComPtr<IKItem> piItem, const std::wstring& itemType) {
    JTRY {
        if (!CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS))
            return false;
        return CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                   piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS)) == itemType;
    }
    JCATCH(Method(L"IsItemType"))
}

// ---- Data-store lookups -------------------------------------------------------------------

template <class T>
CComPtr<IKEnum> CKServiceBase<T>::GetItemLinks(CComPtr<IKItem> piItem, CComPtr<IKEnum> piLinks) {
    JTRY {
        std::wstring guid = CKServiceCalls::GetGUID(piItem);
        if (piLinks)
            return CKServiceCalls::FindAll(piLinks, METADATA_PROPERTY_FROMGUID, METADATA_NS,
                                           CComVariant(guid.c_str()));
        std::wstring filter =
            CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_FROMGUID, L"=", guid) +
            L" AND (" +
            CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_RELATION, L"!= ",
                                       LINK_RELATION_TRANSCODED) +
            L" OR " + SCHEMA_TYPE_LINK + L"." + METADATA_PROPERTY_RELATION + L" ISNULL)";
        return CKServiceCalls::Query(GetDS(), SCHEMA_TYPE_LINK, filter);
    }
    JCATCH(Method(L"GetItemLinks"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetLinkedItem(CComPtr<IKItem> piLink, CComPtr<IKEnum> piItems) {
    JTRY {
        CComVariant vToGUID =
            CKServiceCalls::GetProperty(piLink, METADATA_PROPERTY_TOGUID, METADATA_NS);
        if (piItems)
            return CKServiceCalls::Find(piItems, METADATA_PROPERTY_GUID, METADATA_NS, vToGUID);
        std::wstring filter = CKServiceCalls::Comparison(SCHEMA_TYPE_ITEM, METADATA_PROPERTY_GUID,
                                                         L"=", CKServiceCalls::ToText(vToGUID));
        return CKServiceCalls::First(
            CKServiceCalls::Query(GetDS(), std::wstring(SCHEMA_TYPE_ITEM) + L"*", filter));
    }
    JCATCH(Method(L"GetLinkedItem"))
}

template <class T>
CComPtr<IKEnum> CKServiceBase<T>::GetLinkedItems(CComPtr<IKEnum> piLinks) {
    CComPtr<IKEnum> piTargets = NewObjectEnum();
    for (LONG i = 0; i < CKServiceCalls::Count(piLinks); ++i) {
        CComPtr<IKItem> piTarget = GetLinkedItem(CKServiceCalls::ItemAt(piLinks, i), nullptr);
        if (piTarget) CKServiceCalls::Append(piTargets, piTarget, CKServiceCalls::Missing());
    }
    return piTargets;
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetItem(const std::wstring& schemaType,
                                          const std::wstring& itemType,
                                          const std::wstring& propertyName, bool exact,
                                          const VARIANT& value) {
    JTRY {
        if (value.vt == VT_EMPTY) return nullptr;
        std::wstring text = CJVariant::ToString(value);
        std::wstring filter = (exact ? CKServiceCalls::Comparison(
                                           schemaType.c_str(), propertyName.c_str(), L" = ", text)
                                     : CKServiceCalls::LikeComparison(schemaType.c_str(),
                                                                      propertyName.c_str(), text)) +
                              L" AND " +
                              CKServiceCalls::Comparison(
                                  SCHEMA_TYPE_ITEM, METADATA_PROPERTY_ITEMTYPE, L" = ", itemType);
        return CKServiceCalls::First(CKServiceCalls::Query(GetDS(), schemaType, filter));
    }
    JCATCH(Method(L"GetItem"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetByGUID(const wchar_t* schemaType, const std::wstring& guid,
                                            bool dateOnly) {
    // Only the null test reads the GUID; the caller's text goes into the filter as given.
    if (CJGUID::StringToGUID(guid) == GUID_NULL) return nullptr;
    std::wstring selector =
        std::wstring(schemaType) +
        (dateOnly ? std::wstring(L".") + METADATA_PROPERTY_LASTMODIFIEDDATE : std::wstring(L"*"));
    return CKServiceCalls::First(CKServiceCalls::Query(
        GetDS(), selector,
        CKServiceCalls::Comparison(schemaType, METADATA_PROPERTY_GUID, L" = ", guid)));
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetItem(const std::wstring& guid, bool dateOnly) {
    JTRY {
        return GetByGUID(SCHEMA_TYPE_ITEM, guid, dateOnly);
    }
    JCATCH(Method(L"GetItem"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetLink(const std::wstring& guid, bool dateOnly) {
    JTRY {
        return GetByGUID(SCHEMA_TYPE_LINK, guid, dateOnly);
    }
    JCATCH(Method(L"GetLink"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetLink(const std::wstring& fromGUID, const std::wstring& toGUID,
                                          bool dateOnly, const std::wstring& relation) {
    JTRY {
        std::wstring filter =
            CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_FROMGUID, L" = ",
                                       fromGUID) +
            L" AND " +
            CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_TOGUID, L" = ", toGUID);
        if (!relation.empty())
            filter +=
                L" AND " + CKServiceCalls::Comparison(SCHEMA_TYPE_LINK, METADATA_PROPERTY_RELATION,
                                                      L" = ", relation);
        std::wstring selector = std::wstring(SCHEMA_TYPE_LINK) +
                                (dateOnly ? std::wstring(L".") + METADATA_PROPERTY_LASTMODIFIEDDATE
                                          : std::wstring(L"*"));
        return CKServiceCalls::First(CKServiceCalls::Query(GetDS(), selector, filter));
    }
    JCATCH(Method(L"GetLink"))
}

// ---- Sync table -----------------------------------------------------------------------------

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetTransferItemImpl(CComPtr<IKTransfer> piTransfer) {
    JTRY {
        CComPtr<IKTransferInfo> piInfo;
        if (piTransfer) piTransfer.QueryInterface(&piInfo);
        std::wstring uid = CKServiceCalls::ToText(
            CKServiceCalls::GetProperty(CKServiceCalls::Configuration(piInfo),
                                        TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS));
        // Without a UID every such transfer would share one record and mix its sync
        // table with the others'.
        if (uid.empty()) {
            CJException e(ErrorText_TransferNotInitialized(), SYNC_ERR_TRANSFER_NOT_INITIALIZED,
                          JSOURCEFILE, __LINE__, Method(L"GetTransferItemImpl"));
            e.AddInfo(L"Property", TRANSFER_CONFIG_PROPERTY_UID);
            throw e;
        }

        // Engines in this and other processes may bind the same transfer against the same
        // store at once: the lookup and the creation must not interleave.
        CComPtr<IKDataStore> piDS = GetDS();
        CJMutexLock creationLock;
        creationLock.Init(
            (L"KSyncTransfer " + CKServiceCalls::DataStoreID(piDS) + L" " + uid).c_str(), true);
        CJLockHolder hold(creationLock);

        CComPtr<IKItem> piRecord = GetTransferItemImplUID(uid);
        if (piRecord) return piRecord;

        std::vector<std::wstring> types =
            CJVariant::VariantToStringVector(CKServiceCalls::GetProperty(
                CKServiceCalls::Configuration(piInfo), TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES,
                TRANSFER_CONFIG_NS));
        piRecord = NewObjectItem();
        CKServiceCalls::PutProperty(piRecord, SYNCTRANSFER_PROPERTY_TRANSFERUID, SYNC_NS,
                                    CComVariant(uid.c_str()));
        CKServiceCalls::PutProperty(
            piRecord, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS,
            CComVariant(CJStringHelper::UnTokenizeString(types, L",").c_str()));
        CKServiceCalls::AddToStore(piDS, piRecord, CKServiceCalls::Missing());
        CComVariant vTypes;
        CJVariant::StringVectorToVariant(vTypes, types);
        CKServiceCalls::PutProperty(piRecord, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS, vTypes);
        return piRecord;
    }
    JCATCH(Method(L"GetTransferItemImpl"))
}

template <class T>
CComPtr<IKItem> CKServiceBase<T>::GetTransferItemImplUID(const std::wstring& transferUID) {
    JTRY {
        CComPtr<IKItem> piRecord = CKServiceCalls::First(CKServiceCalls::Query(
            GetDS(), SCHEMA_TYPE_SYNCTRANSFER,
            CKServiceCalls::Comparison(SCHEMA_TYPE_SYNCTRANSFER, SYNCTRANSFER_PROPERTY_TRANSFERUID,
                                       L"=", transferUID)));
        if (!piRecord) return nullptr;
        std::wstring text = CKServiceCalls::ToText(
            CKServiceCalls::GetProperty(piRecord, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS));
        CComVariant vTypes;
        CJVariant::StringVectorToVariant(vTypes, CJStringHelper::TokenizeString(text, L","));
        CKServiceCalls::PutProperty(piRecord, SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES, SYNC_NS, vTypes);
        return piRecord;
    }
    JCATCH(Method(L"GetTransferItemImplUID"))
}

template <class T>
CComPtr<IKEnum> CKServiceBase<T>::SyncTableRecords() {
    std::wstring transferGUID = CKServiceCalls::GetGUID(m_piTransferItem);
    return CKServiceCalls::Query(
        GetDS(), SCHEMA_TYPE_SYNCITEM,
        CKServiceCalls::Comparison(SCHEMA_TYPE_SYNCITEM, SYNCITEM_PROPERTY_TRANSFERGUID, L"=",
                                   transferGUID));
}

template <class T>
std::set<std::wstring> CKServiceBase<T>::GetSyncTableItemGUIDs() {
    JTRY {
        CComPtr<IKEnum> piRecords = SyncTableRecords();
        std::set<std::wstring> guids;
        for (LONG i = 0; i < CKServiceCalls::Count(piRecords); ++i)
            guids.insert(
                CKServiceCalls::CanonicalGUID(CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                    CKServiceCalls::ItemAt(piRecords, i), SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS))));
        return guids;
    }
    JCATCH(Method(L"GetSyncTableItemGUIDs"))
}

template <class T>
CComPtr<IKEnum> CKServiceBase<T>::GetSyncTableItems() {
    JTRY {
        CComPtr<IKEnum> piRecords = SyncTableRecords();
        CComPtr<IKEnum> piItems = NewObjectEnum();
        for (LONG i = 0; i < CKServiceCalls::Count(piRecords); ++i) {
            CComPtr<IKItem> piRecord = CKServiceCalls::ItemAt(piRecords, i);
            CComPtr<IKItem> piItem = NewObjectItem();
            CKServiceCalls::PutGUID(piItem, CKServiceCalls::ToText(CKServiceCalls::GetProperty(
                                                piRecord, SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS)));
            CKServiceCalls::PutProperty(
                piItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS,
                CKServiceCalls::GetProperty(piRecord, SYNCITEM_PROPERTY_SYNCDATE, SYNC_NS));
            CKServiceCalls::Append(piItems, piItem, CKServiceCalls::Missing());
        }
        return piItems;
    }
    JCATCH(Method(L"GetSyncTableItems"))
}

template <class T>
std::wstring CKServiceBase<T>::QueuedSyncRecordKey(const std::wstring& itemGUID) {
    return CKServiceCalls::GetGUID(m_piTransferItem) + L" " +
           CKServiceCalls::CanonicalGUID(itemGUID);
}

template <class T>
void CKServiceBase<T>::SetSyncTableItem(const std::wstring& itemGUID, DATE dtSync) {
    JTRY {
        CJLockHolder hold(m_QueuedWritesLock);
        DeleteSyncTableItem(itemGUID);
        CComPtr<IKItem> piRecord = NewObjectItem();
        CKServiceCalls::PutProperty(piRecord, SYNCITEM_PROPERTY_TRANSFERGUID, SYNC_NS,
                                    CComVariant(CKServiceCalls::GetGUID(m_piTransferItem).c_str()));
        CKServiceCalls::PutProperty(piRecord, SYNCITEM_PROPERTY_ITEMGUID, SYNC_NS,
                                    CComVariant(itemGUID.c_str()));
        CKServiceCalls::PutProperty(piRecord, SYNCITEM_PROPERTY_SYNCDATE, SYNC_NS,
                                    CComVariant(static_cast<double>(dtSync)));
        if (m_bUseDataStoreBatcher) {
            m_DatastoreBatcher.Add(CKServiceCalls::Use(piRecord.p), 0);
            // Until the batcher commits it, no query shows this record; the next write of
            // the item's record must still remove it.
            m_QueuedSyncRecords[QueuedSyncRecordKey(itemGUID)] = piRecord;
        } else {
            CKServiceCalls::AddToStore(GetDS(), piRecord, CKServiceCalls::Missing());
        }
    }
    JCATCH(Method(L"SetSyncTableItem"))
}

template <class T>
void CKServiceBase<T>::DeleteSyncTableItem(const std::wstring& itemGUID) {
    JTRY {
        CJLockHolder hold(m_QueuedWritesLock);
        std::wstring transferGUID = CKServiceCalls::GetGUID(m_piTransferItem);
        CComPtr<IKDataStore> piDS = GetDS();
        CComPtr<IKEnum> piRecords = CKServiceCalls::Query(
            piDS, SCHEMA_TYPE_SYNCITEM,
            CKServiceCalls::Comparison(SCHEMA_TYPE_SYNCITEM, SYNCITEM_PROPERTY_TRANSFERGUID, L" = ",
                                       transferGUID) +
                L" AND " +
                CKServiceCalls::Comparison(SCHEMA_TYPE_SYNCITEM, SYNCITEM_PROPERTY_ITEMGUID, L" = ",
                                           itemGUID));
        if (!m_bUseDataStoreBatcher) {
            CKServiceCalls::DeleteFromStore(piDS, piRecords);
            return;
        }
        std::vector<std::wstring> deleted;
        for (LONG i = 0; i < CKServiceCalls::Count(piRecords); ++i) {
            CComPtr<IKItem> piRecord = CKServiceCalls::ItemAt(piRecords, i);
            m_DatastoreBatcher.Delete(CKServiceCalls::Use(piRecord.p));
            deleted.push_back(CKServiceCalls::CanonicalGUID(CKServiceCalls::GetGUID(piRecord)));
        }
        // A record still queued is deleted after its add, so it cannot reappear with the
        // commit; one the store shows already is deleted once.
        auto queued = m_QueuedSyncRecords.find(QueuedSyncRecordKey(itemGUID));
        if (queued != m_QueuedSyncRecords.end()) {
            std::wstring guid =
                CKServiceCalls::CanonicalGUID(CKServiceCalls::GetGUID(queued->second));
            if (std::find(deleted.begin(), deleted.end(), guid) == deleted.end())
                m_DatastoreBatcher.Delete(queued->second);
            m_QueuedSyncRecords.erase(queued);
        }
    }
    JCATCH(Method(L"DeleteSyncTableItem"))
}

// ---- Adding and deleting items --------------------------------------------------------------

template <class T>
LONG CKServiceBase<T>::ConvertAddFlagsToUpdateFlags(LONG nAddFlags) {
    LONG nUpdateFlags = 0;
    if (nAddFlags & 1) nUpdateFlags |= 2;
    if (nAddFlags & 2) nUpdateFlags |= 4;
    if (nAddFlags & 4) nUpdateFlags |= 8;
    if (nAddFlags & 8) nUpdateFlags |= 16;
    return nUpdateFlags;
}

template <class T>
void CKServiceBase<T>::ForgetQueuedWrites() {
    CJLockHolder hold(m_QueuedWritesLock);
    m_QueuedSyncRecords.clear();
    m_QueuedItems.clear();
}

template <class T>
bool CKServiceBase<T>::FindQueuedItem(const std::wstring& guid, CComVariant& date) {
    auto queued = m_QueuedItems.find(CKServiceCalls::CanonicalGUID(guid));
    if (queued == m_QueuedItems.end()) return false;
    date = queued->second;
    return true;
}

template <class T>
void CKServiceBase<T>::RememberQueuedItem(const std::wstring& guid, const VARIANT& date) {
    // An item without a GUID of its own gets one from the store; nothing can find it
    // again before that.
    if (CJGUID::StringToGUID(guid) == GUID_NULL) return;
    m_QueuedItems[CKServiceCalls::CanonicalGUID(guid)] = date;
}

template <class T>
void CKServiceBase<T>::ForgetQueuedItem(const std::wstring& guid) {
    m_QueuedItems.erase(CKServiceCalls::CanonicalGUID(guid));
}

template <class T>
LONG CKServiceBase<T>::AddLink(IKItem* piLink, LONG nAddFlags) {
    std::wstring guid = CKServiceCalls::GetGUID(piLink);
    bool bPresent = GetLink(guid, true) != nullptr;
    CComVariant vQueuedDate;
    if (bPresent) {
        ForgetQueuedItem(guid);
    } else if (m_bUseDataStoreBatcher) {
        bPresent = FindQueuedItem(guid, vQueuedDate);
    }
    CComPtr<IKDataStore> piDS = GetDS();
    if (bPresent) {
        LONG nUpdateFlags = ConvertAddFlagsToUpdateFlags(nAddFlags) | 1;
        if (m_bUseDataStoreBatcher) {
            m_DatastoreBatcher.Update(piLink, nUpdateFlags);
        } else {
            CKServiceCalls::UpdateInStore(piDS, piLink, CComVariant(nUpdateFlags));
            DispatchEventItem(EKSyncEventType_ItemUpdatedPC, piLink, CJException());
        }
        return ITEM_STATUS_UPDATED;
    }
    if (m_bUseDataStoreBatcher) {
        m_DatastoreBatcher.Add(piLink, nAddFlags);
        RememberQueuedItem(guid, CComVariant());
    } else {
        CComPtr<IKItem> piStored = CKServiceCalls::AddToStore(piDS, piLink, CComVariant(nAddFlags));
        DispatchEventItem(EKSyncEventType_ItemAddedPC, piStored, CJException());
    }
    return ITEM_STATUS_ADDED;
}

template <class T>
LONG CKServiceBase<T>::AddItem(IKItem* piItem, LONG nAddFlags) {
    std::wstring guid = CKServiceCalls::GetGUID(piItem);
    if (CJGUID::StringToGUID(guid) == GUID_NULL)
        JTHROW(ErrorText_ItemWithoutGUID(), SYNC_ERR_ITEM_WITHOUT_GUID, Method(L"Add"));

    if (CKServiceCalls::HasProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS)) {
        std::wstring itemType = CKServiceCalls::ToText(
            CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS));
        if (itemType == MIMETYPE_ALBUM) {
            CKServiceCalls::PutSchemaType(piItem, SCHEMA_TYPE_ALBUM);
        } else if (itemType == MIMETYPE_TAG) {
            CKServiceCalls::PutSchemaType(piItem, SCHEMA_TYPE_TAG);
        }
    }

    CComPtr<IKItem> piPCCopy = GetItem(guid, true);
    CComVariant vQueuedDate;
    if (m_bUseDataStoreBatcher && FindQueuedItem(guid, vQueuedDate)) {
        // What the batcher has still to write is the newer PC state, unless the store
        // has caught up with it or gone beyond it.
        double dQueued = CKServiceCalls::ToDouble(vQueuedDate);
        if (!piPCCopy ||
            CKServiceCalls::ToDouble(CKServiceCalls::GetProperty(
                piPCCopy, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS)) < dQueued) {
            piPCCopy = NewObjectItem();
            CKServiceCalls::PutGUID(piPCCopy, guid);
            CKServiceCalls::PutProperty(piPCCopy, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS,
                                        vQueuedDate);
        } else {
            ForgetQueuedItem(guid);
        }
    }

    CComPtr<IKDataStore> piDS = GetDS();
    CComVariant vDate =
        CKServiceCalls::GetProperty(piItem, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
    if (!piPCCopy) {
        if (m_bUseDataStoreBatcher) {
            m_DatastoreBatcher.Add(piItem, nAddFlags);
            RememberQueuedItem(guid, vDate);
        } else {
            CComPtr<IKItem> piStored =
                CKServiceCalls::AddToStore(piDS, piItem, CComVariant(nAddFlags));
            DispatchEventItem(EKSyncEventType_ItemAddedPC, piStored, CJException());
        }
        return ITEM_STATUS_ADDED;
    }

    double dPCDate = CKServiceCalls::ToDouble(
        CKServiceCalls::GetProperty(piPCCopy, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS));
    if (CKServiceCalls::ToDouble(vDate) - dPCDate > OLE_DATE_ONE_SECOND) {
        CKServiceCalls::PutModified(piItem, true);
        LONG nUpdateFlags = ConvertAddFlagsToUpdateFlags(nAddFlags) | 1;
        CComPtr<IKItem> piUpdated = piItem;
        if (m_bUseDataStoreBatcher) {
            m_DatastoreBatcher.Update(piItem, nUpdateFlags);
            RememberQueuedItem(guid, vDate);
        } else {
            piUpdated = CKServiceCalls::UpdateInStore(piDS, piItem, CComVariant(nUpdateFlags));
            DispatchEventItem(EKSyncEventType_ItemUpdatedPC, piUpdated, CJException());
        }
        DispatchEventItem(EKSyncEventType_ItemPresentInPC, piUpdated, CJException());
        return ITEM_STATUS_UPDATED;
    }
    DispatchEventItem(EKSyncEventType_ItemIgnoredPC, piItem, CJException());
    DispatchEventItem(EKSyncEventType_ItemPresentInPC, piPCCopy, CJException());
    return ITEM_STATUS_IGNORED;
}

template <class T>
LONG CKServiceBase<T>::Add(CComPtr<IKItem> piItem, CComPtr<IKItem> /*piTransferItem*/,
                           LONG nAddFlags) {
    JTRY {
        try {
            JTRY {
                // The lookup and the write of one item are one step, so that two adds of
                // it on two threads cannot both find it missing.
                CJLockHolder hold(m_QueuedWritesLock);
                return IsLink(piItem) ? AddLink(piItem, nAddFlags) : AddItem(piItem, nAddFlags);
            }
            JCATCH(Method(L"Add"))
        } catch (const CJException& error) {
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s\n", error.GetFullText());
            // The fatal error of an outside component ends the run; it is not this item's.
            if (error.HasErrorCode(L"errorcode", SYNC_ERR_FATAL_EXTERNAL)) throw;
            DispatchEventItem(EKSyncEventType_ItemErrorPC, piItem, error);
            return ITEM_STATUS_ERROR;
        }
    }
    JCATCH(Method(L"Add"))
}

template <class T>
void CKServiceBase<T>::Delete(CComPtr<IKItem> piItem) {
    JTRY {
        CJLockHolder hold(m_QueuedWritesLock);
        if (m_bUseDataStoreBatcher) {
            m_DatastoreBatcher.Delete(CKServiceCalls::Use(piItem.p));
            ForgetQueuedItem(CKServiceCalls::GetGUID(piItem));
            return;
        }
        CKServiceCalls::DeleteFromStore(GetDS(), piItem);
        DispatchEventItem(EKSyncEventType_ItemDeletedPC, piItem, CJException());
    }
    JCATCH(Method(L"Delete"))
}

// ---- Remote item deletion -------------------------------------------------------------------

template <class T>
void CKServiceBase<T>::HandleRemoteItemDelete(CComPtr<IKItem> piItem) {
    JTRY {
        if (m_bUseSetRemoteItemDelete) {
            DispatchEventRemoteItemDelete(piItem);
            return;
        }
        if (m_bPreserveRemoteItems) return;
        // Tested before the item is marked: a marked item that is on no list would be
        // deleted by whoever sends it next.
        CComPtr<IKEnum> piDeleteList = m_DeleteList;
        CKServiceCalls::Use(piDeleteList.p);
        std::wstring guid = CKServiceCalls::GetGUID(piItem);
        try {
            CKServiceCalls::PutProperty(piItem, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS,
                                        CComVariant(true));
            CKServiceCalls::PutProperty(
                piItem, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS,
                CComVariant(static_cast<int>(EKRemoteItemDeleteMode_HardDelete), VT_INT));
            CKServiceCalls::Append(piDeleteList, piItem, CComVariant(guid.c_str()));
        } catch (...) {
            // The marks go again, as far as the item lets them, so that a failure changes
            // nothing; the failure reported is the one that happened.
            CComPtr<IKProperties> piProperties;
            if (piItem && SUCCEEDED(piItem->get_Properties(&piProperties)) && piProperties) {
                piProperties->Remove(CComBSTR(TRANSFER_ITEM_PROPERTY_DELETE),
                                     CComBSTR(TRANSFER_ITEM_NS));
                piProperties->Remove(CComBSTR(TRANSFER_ITEM_PROPERTY_DELETEMODE),
                                     CComBSTR(TRANSFER_ITEM_NS));
            }
            throw;
        }
    }
    JCATCH(Method(L"HandleRemoteItemDelete"))
}

template <class T>
void CKServiceBase<T>::DispatchEventRemoteItemDelete(CComPtr<IKItem> piItem) {
    JTRY {
        CComPtr<IKItem> piEvent = NewObjectItem();
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_TYPE,
                         CComVariant(static_cast<LONG>(EKSyncEventType_QueryRemoteItemDelete)));
        PutEventProperty(piEvent, SYNC_EVENT_PROPERTY_ITEM,
                         CComVariant(static_cast<IUnknown*>(piItem.p)));
        CKEventDispatcher<T>::DispatchEvent(piEvent);
    }
    JCATCH(Method(L"DispatchEventRemoteItemDelete"))
}
