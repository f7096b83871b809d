// What the receive-path tests of the K2X service share: a K2X service on a real data
// store with the real item and plug-in modules, bound to a transfer that records every
// item status it is given, a sink on the service's events, a way to hand the service one
// received item as the transfer would, and the items a device sends (parents, tags,
// contexts, links) with GUIDs of the test's choosing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KSynchronizationService/K2XService.h"
#include "ServiceTestSupport.h"
#include "platform/Format.h"

// The receive path's members, opened up for the tests.
class CK2XServiceTestAccess {
public:
    static void OnItemReceived(CK2XService& s, IKItem* piEvent) { s.OnItemReceived(piEvent); }
    static void HandleExistingItem(CK2XService& s, IKItem* piItem) { s.HandleExistingItem(piItem); }
    static void HandleRemovedItems(CK2XService& s) { s.HandleRemovedItems(); }
    static void DiscardRemovedItems(CK2XService& s) { s.DiscardRemovedItems(); }
    static double GetLatestDate(CK2XService& s, IKEnum* piItems) {
        return s.GetLatestDate(piItems);
    }
    static CComPtr<IKEnum> GetLinkedCalendarItems(CK2XService& s, IKItem* piItem, LONG nType) {
        return s.GetLinkedCalendarItems(piItem, nType);
    }
    static CComPtr<IKEnum> GetExistingLinks(CK2XService& s, IKItem* piItem) {
        return s.GetExistingLinks(piItem);
    }
    static CComPtr<IKEnum>& RemovedItems(CK2XService& s) { return s.m_piRemovedItems; }
    static std::map<std::wstring, std::wstring>& GUIDMap(CK2XService& s) { return s.m_GUIDMap; }
    static void SetStore(CK2XService& s, IKDataStore* piDS) { s.m_piDS = piDS; }
    // A new run record, as Synchronize makes one.
    static void StartRun(CK2XService& s) {
        auto run = std::make_shared<CK2XService::CRun>();
        CJLockHolder hold(s.m_RunLock);
        s.m_pRun = run;
    }
};

namespace k2xreceivetest {

using namespace servicetest;
using Access = CK2XServiceTestAccess;

// A transfer that records each item status reported to it: the GUID of the one item in
// the enumeration and the one status in the vector.
class ATL_NO_VTABLE CStatusTransfer : public CFakeTransfer {
public:
    STDMETHOD(SetItemStatus)(IKEnum* piItems, VARIANT vStatuses) override {
        LONG n = 0;
        if (!piItems || FAILED(piItems->get_Count(&n)) || n != 1) return E_INVALIDARG;
        std::vector<LONG> statuses = CJVariant::VariantToIntVector(vStatuses);
        if (statuses.size() != 1 || vStatuses.vt != (VT_ARRAY | VT_I4)) return E_INVALIDARG;
        CComPtr<IKItem> item = At(piItems, 0);
        std::lock_guard<std::mutex> hold(m_mutex);
        m_reports.emplace_back(item ? GuidOf(item) : L"<none>", statuses[0]);
        return S_OK;
    }
    std::vector<std::pair<std::wstring, LONG>> Reports() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::wstring, LONG>> m_reports;
};

// GUID n of a test, in the store's canonical form (lower case, braces).
inline std::wstring G(int n) {
    return platform::FormatW(L"{1d2e3f40-0000-4000-8000-%012d}", n);
}

inline constexpr double kDay = 45000.0;  // an OLE date in 2023
inline constexpr double kSecond = 1.0 / 24 / 60 / 60;

inline CComPtr<IKItem> Typed(int guid, const wchar_t* schemaType, const wchar_t* itemType) {
    CComPtr<IKItem> item = NewItem(G(guid));
    if (schemaType) item->put_SchemaType(CComBSTR(schemaType));
    if (itemType) Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType));
    return item;
}

inline CComPtr<IKItem> WithTitle(CComPtr<IKItem> item, const std::wstring& title) {
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(title.c_str()));
    return item;
}

// A dated item: the parent of what follows it.
inline CComPtr<IKItem> Parent(int guid, double date, const wchar_t* itemType = L"image/jpeg") {
    CComPtr<IKItem> item = Typed(guid, SCHEMA_TYPE_ITEM, itemType);
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    return item;
}
inline CComPtr<IKItem> Tag(int guid, const std::wstring& title) {
    return WithTitle(Typed(guid, SCHEMA_TYPE_TAG, MIMETYPE_TAG), title);
}
inline CComPtr<IKItem> LocationTag(int guid, const std::wstring& title) {
    return WithTitle(Typed(guid, SCHEMA_TYPE_TAG, MIMETYPE_LOCATIONTAG), title);
}
inline CComPtr<IKItem> Contact(int guid, const std::wstring& number) {
    CComPtr<IKItem> item = Typed(guid, SCHEMA_TYPE_CONTACTCONTEXT, MIMETYPE_CONTACTCONTEXT);
    Put(item, METADATA_PROPERTY_NUMBER, METADATA_NS, CComVariant(number.c_str()));
    return item;
}
inline CComPtr<IKItem> Calendar(int guid, LONG calendarType, const std::wstring& title) {
    CComPtr<IKItem> item =
        WithTitle(Typed(guid, L"CalendarContext", MIMETYPE_CALENDARCONTEXT), title);
    Put(item, METADATA_PROPERTY_CALENDARTYPE, METADATA_NS, CComVariant(calendarType));
    return item;
}
inline CComPtr<IKItem> Location(int guid) {
    return Typed(guid, L"LocationContext", MIMETYPE_LOCATIONCONTEXT);
}
inline CComPtr<IKItem> Link(int guid, int from, int to) {
    CComPtr<IKItem> link = NewItem(G(guid));
    link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK));
    Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(G(from).c_str()));
    Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(G(to).c_str()));
    return link;
}
inline CComPtr<IKItem> Dated(CComPtr<IKItem> item, double date) {
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(date, VT_DATE));
    return item;
}

// An event the service raised: its type and the GUID of its item.
struct Raised {
    LONG type;
    std::wstring guid;
    bool operator==(const Raised&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Raised& r) {
    return out << r.type << ":" << platform::ToUtf8(r.guid);
}

class K2XReceiveTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        m_store = RealStore();
        MakeService(m_store);
    }
    void TearDown() override {
        m_sink.Release();
        m_service.Release();
        m_transfer.Release();
        m_store.Release();
        ServiceTest::TearDown();
    }

    // A new service on the store, bound to a new recording transfer, with a sink.
    void MakeService(IKDataStore* piDS) {
        m_sink.Release();
        m_service.Release();
        m_transfer.Release();
        CComObject<CK2XService>* p = nullptr;
        ASSERT_EQ(S_OK, CComObject<CK2XService>::CreateInstance(&p));
        m_service = p->GetUnknown();
        m_k2x = p;
        Access::SetStore(*m_k2x, piDS);
        BindNewTransfer();
        m_sink = AdviseSink(m_service);
        m_seen = 0;
    }

    // Binds a new recording transfer, as a new run does.
    void BindNewTransfer() {
        CComObject<CStatusTransfer>* t = nullptr;
        ASSERT_EQ(S_OK, CComObject<CStatusTransfer>::CreateInstance(&t));
        m_transfer = t->GetUnknown();
        m_fake = t;
        t->log = &m_log;
        t->configuration = NewItem();
        Put(t->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS,
            CComVariant(L"uid-k2x"));
        Put(t->configuration, TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE, TRANSFER_CONFIG_NS,
            CComVariant(L"vistrane"));
        CComQIPtr<IKTransfer> transfer(m_transfer);
        ASSERT_NO_THROW(m_k2x->InitTransfer(transfer.p));
    }

    // Hands the item to the service as a received-item event; the "ItemStatus" the
    // service wrote into the event, 0 when none.
    LONG Receive(IKItem* piItem) {
        CComPtr<IKItem> event = NewItem();
        Put(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
            CComVariant(static_cast<LONG>(TRANSFER_EVENT_TYPE_ITEMRECEIVED)));
        Put(event, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS,
            CComVariant(static_cast<IUnknown*>(piItem)));
        EXPECT_NO_THROW(Access::OnItemReceived(*m_k2x, event));
        m_lastEvent = event;
        if (!Has(event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS)) return 0;
        CComVariant status = Get(event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS);
        EXPECT_EQ(VT_I4, status.vt);
        return status.lVal;
    }

    // The events raised since the last call, in order. A marker event raised last shows
    // that everything raised before it has arrived.
    std::vector<Raised> RaisedSince() {
        const LONG kMarker = EKSyncEventType_UserInteractionNeeded;
        m_k2x->DispatchEventType(kMarker);
        std::vector<Raised> raised;
        for (size_t n = m_seen + 1;; ++n) {
            if (!m_sink->WaitForCount(n)) {
                ADD_FAILURE() << "the marker event did not arrive";
                return raised;
            }
            CComPtr<IKItem> event = m_sink->Events()[n - 1];
            LONG type = Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS).lVal;
            if (type == kMarker) {
                m_seen = n;
                return raised;
            }
            CComVariant item = Get(event, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
            CComQIPtr<IKItem> piItem(item.vt == VT_UNKNOWN ? item.punkVal : nullptr);
            raised.push_back(
                {type, piItem ? CKServiceCalls::CanonicalGUID(GuidOf(piItem)) : L"<none>"});
        }
    }

    // Waits until the service has raised an event of that type (the transfer's own
    // events, which it passes on, are skipped); false after the time-out.
    bool WaitForSyncEvent(LONG type) {
        for (size_t n = 1; m_sink->WaitForCount(n); ++n) {
            CComPtr<IKItem> event = m_sink->Events()[n - 1];
            if (Has(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS) &&
                Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS).lVal == type)
                return true;
        }
        return false;
    }

    // The event items (not only type and GUID) raised since the last call.
    std::vector<CComPtr<IKItem>> EventsSince() {
        size_t from = m_seen;
        RaisedSince();
        std::vector<CComPtr<IKItem>> all = m_sink->Events();
        return std::vector<CComPtr<IKItem>>(all.begin() + from, all.begin() + m_seen - 1);
    }

    // The stored record with that GUID, with all its properties, or null.
    CComPtr<IKItem> Stored(const std::wstring& guid, const wchar_t* schemaType = L"Item") {
        CComPtr<IKEnum> found;
        EXPECT_EQ(
            S_OK,
            m_store->Query(
                CComBSTR((std::wstring(schemaType) + L"*").c_str()),
                CComVariant((std::wstring(schemaType) + L".GUID = \"" + guid + L"\"").c_str()),
                CKServiceCalls::Missing(), &found));
        return found && Count(found) > 0 ? At(found, 0) : nullptr;
    }
    bool IsStored(int guid) { return Stored(G(guid)) || Stored(G(guid), SCHEMA_TYPE_LINK); }
    std::wstring ToGUIDOf(int link) {
        CComPtr<IKItem> stored = Stored(G(link), SCHEMA_TYPE_LINK);
        return stored ? CKServiceCalls::CanonicalGUID(
                            Get(stored, METADATA_PROPERTY_TOGUID, METADATA_NS).bstrVal)
                      : L"<no link>";
    }

    // Stores the items as the PC has them before the run. An item without a date gets
    // one from the day before (the store would stamp it with the present time, and a
    // linked item that new keeps its parent from ever being older than the device's).
    void Keep(const std::vector<CComPtr<IKItem>>& items) {
        for (IKItem* item : items) {
            if (!Has(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS)) Dated(item, kDay - 1);
            ASSERT_TRUE(Store(m_store, item));
        }
    }

    CallLog m_log;
    CComPtr<IKDataStore> m_store;
    CComPtr<IUnknown> m_service;
    CK2XService* m_k2x = nullptr;
    CComPtr<IUnknown> m_transfer;
    CStatusTransfer* m_fake = nullptr;
    CComPtr<CEventSink> m_sink;
    size_t m_seen = 0;
    CComPtr<IKItem> m_lastEvent;
};

}  // namespace k2xreceivetest
