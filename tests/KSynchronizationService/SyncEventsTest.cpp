// The synchronization events as a client's sink receives them: properties, VARIANT
// types and order per sender, the item carried by identity, and a sender that cannot
// make its event item.
#include <atomic>

#include "ServiceTestSupport.h"

namespace servicetest {
namespace {

// One property an event must hold; its position in a case's vector is the position it must have in
// the event.
struct Expected {
    const wchar_t* name;
    VARTYPE vt;
};

// Builds a chain of two entries, code 4242 from the constructor and 1005 from AddEntry, so a
// sender that wrote only one of them would produce different XML.
CJException SomeChain() {
    CJException e(L"device refused", 4242, L".\\Device.cpp", 17, L"CDevice::Store");
    e.AddEntry(L"Stacktrace.", 1005, L".\\Caller.cpp", 3, L"CCaller::Run");
    return e;
}

// Counts how often it is fetched as a class object (a creation by class id fetches it
// once); its creations are the real class's.
class CCountingFactory : public CRecordingFactory {
public:
    using CRecordingFactory::CRecordingFactory;
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        // Only requests for the class factory interface count; other interfaces are passed on
        // uncounted.
        if (riid == IID_IClassFactory) ++fetches;
        return CRecordingFactory::QueryInterface(riid, ppv);
    }
    std::atomic<int> fetches{0};
};

// Gives each test a service with one sink advised on it. The tests call the senders directly on
// the service object and read the results back from the sink.
class SyncEventsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The plain pointer gives access to the senders but holds no reference; the service member
        // is what keeps the object alive.
        service = NewService(&raw);
        sink = AdviseSink(service);
    }
    void TearDown() override {
        // Released here because the smart pointers would otherwise let go only in the fixture's
        // destructor, after the base class has been torn down.
        sink.Release();
        service.Release();
        ServiceTest::TearDown();
    }

    // Returns the events one by one in order of arrival. The counter is raised first, so the third
    // call waits for three events and returns index 2. If the event does not arrive, the
    // expectation fails and null is returned, which is why callers assert on the result before
    // using it.
    CComPtr<IKItem> NextEvent() {
        size_t n = ++m_seen;
        EXPECT_TRUE(sink->WaitForCount(n));
        std::vector<CComPtr<IKItem>> events = sink->Events();
        return events.size() >= n ? events[n - 1] : nullptr;
    }

    CTestService* raw = nullptr;
    CComPtr<IUnknown> service;
    CComPtr<CEventSink> sink;

private:
    size_t m_seen = 0;
};

// Runs every case through the same service and sink, so each send must produce one event before
// the next case starts; an extra event would be picked up by the following case and fail there.
TEST_F(SyncEventsTest, EachSenderWritesItsPropertiesInOrderWithTheirTypes) {
    CComPtr<IKItem> subject = NewItem(L"{11111111-2222-3333-4444-555555555555}");
    const CJException chain = SomeChain();
    const CJException empty;
    struct Case {
        const char* what;
        std::function<void(CTestService&)> send;
        std::vector<Expected> properties;
        LONG type;
        const CJException* errorXml;  // the chain "ErrorXML" must hold, when it is there
    };
    // The progress case differs from the others in two ways: its type is VT_INT instead of VT_I4,
    // and its amounts do not fit in 32 bits, so a sender that narrowed 5000000000 would deliver
    // 705032704.
    const Case cases[] = {
        {"type only",
         [](CTestService& s) { s.DispatchEventType(EKSyncEventType_ConnectionBusy); },
         {{L"Type", VT_I4}},
         17,
         nullptr},
        {"any type value",
         [](CTestService& s) { s.DispatchEventType(4711); },
         {{L"Type", VT_I4}},
         4711,
         nullptr},
        {"error",
         [&](CTestService& s) { s.DispatchEventError(chain); },
         {{L"Type", VT_I4}, {L"ErrorXML", VT_BSTR}},
         3,
         &chain},
        {"error with an empty chain",
         [&](CTestService& s) { s.DispatchEventError(empty); },
         {{L"Type", VT_I4}, {L"ErrorXML", VT_BSTR}},
         3,
         &empty},
        {"progress",
         [](CTestService& s) { s.DispatchEventProgress(5000000000LL, 10000000000LL); },
         {{L"Type", VT_INT}, {L"Done", VT_I8}, {L"Total", VT_I8}},
         2,
         nullptr},
        {"item error on the PC, empty chain",
         [&](CTestService& s) { s.DispatchEventItem(EKSyncEventType_ItemErrorPC, subject, empty); },
         {{L"Type", VT_I4}, {L"Item", VT_UNKNOWN}, {L"ErrorXML", VT_BSTR}},
         11,
         &empty},
        {"item error on the transfer",
         [&](CTestService& s) {
             s.DispatchEventItem(EKSyncEventType_ItemErrorTransfer, subject, chain);
         },
         {{L"Type", VT_I4}, {L"Item", VT_UNKNOWN}, {L"ErrorXML", VT_BSTR}},
         16,
         &chain},
        {"item added, chain ignored",
         [&](CTestService& s) { s.DispatchEventItem(EKSyncEventType_ItemAddedPC, subject, chain); },
         {{L"Type", VT_I4}, {L"Item", VT_UNKNOWN}},
         7,
         nullptr},
        {"item ignored on the transfer",
         [&](CTestService& s) {
             // A filled chain is passed on purpose: for this type it must leave no ErrorXML
             // property behind.
             s.DispatchEventItem(EKSyncEventType_ItemIgnoredTransfer, subject, chain);
         },
         {{L"Type", VT_I4}, {L"Item", VT_UNKNOWN}},
         15,
         nullptr},
        {"item event of a non-item type",
         [&](CTestService& s) { s.DispatchEventItem(EKSyncEventType_Error, subject, chain); },
         {{L"Type", VT_I4}, {L"Item", VT_UNKNOWN}},
         3,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send(*raw);
        CComPtr<IKItem> event = NextEvent();
        ASSERT_NE(nullptr, event.p);

        // Besides its own GUID, which every new item has, the event holds only what the
        // sender wrote.
        std::vector<PropertySeen> seen;
        for (PropertySeen& p : PropertiesOf(event)) {
            if (p.ns == SYNC_EVENT_NS) {
                seen.push_back(p);
            } else {
                EXPECT_EQ(std::wstring(METADATA_NS) + L" GUID", p.ns + L" " + p.name);
            }
        }
        // Must be fatal, because the loop below indexes the expected list by the position in the
        // seen one, and the type is then read from the first element.
        ASSERT_EQ(c.properties.size(), seen.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(c.properties[i].name, seen[i].name);
            EXPECT_EQ(c.properties[i].vt, seen[i].value.vt);
        }
        // Reading lVal works for the progress event too, as VT_INT and VT_I4 are both 32-bit
        // members of the same VARIANT union.
        EXPECT_EQ(c.type, seen[0].value.lVal);
        for (const PropertySeen& p : seen) {
            if (p.name == L"Done") {
                EXPECT_EQ(5000000000LL, p.value.llVal);
            } else if (p.name == L"Total") {
                EXPECT_EQ(10000000000LL, p.value.llVal);
            } else if (p.name == L"Item") {
                // Compares COM identity, so a copy of the item with equal properties would not
                // pass.
                EXPECT_TRUE(subject.IsEqualObject(p.value.punkVal));
            } else if (p.name == L"ErrorXML") {
                // An empty chain is held to the same rule: the property is present and equals the
                // XML of an empty exception.
                EXPECT_EQ(c.errorXml->ToXML(), std::wstring(p.value.bstrVal));
            }
        }
    }
}

TEST_F(SyncEventsTest, ItemEventsCarryTheVeryObjectAndEveryEventIsANewItem) {
    CComPtr<IKItem> subject = NewItem(L"{11111111-2222-3333-4444-555555555555}");
    raw->DispatchEventItem(EKSyncEventType_ItemAddedPC, subject, CJException());
    // A null item is a permitted argument; the event is still sent, and its item property is
    // checked at the end.
    raw->DispatchEventItem(EKSyncEventType_ItemAddedPC, nullptr, CJException());
    CComPtr<IKItem> first = NextEvent();
    CComPtr<IKItem> second = NextEvent();
    ASSERT_NE(nullptr, first.p);
    ASSERT_NE(nullptr, second.p);
    EXPECT_FALSE(first.IsEqualObject(second));

    // A change the raiser makes afterwards is seen through the event.
    Put(subject, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(L"changed later"));
    CComVariant carried = Get(first, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
    ASSERT_EQ(VT_UNKNOWN, carried.vt);
    CComQIPtr<IKItem> item(carried.punkVal);
    EXPECT_EQ(CComVariant(L"changed later"), Get(item, METADATA_PROPERTY_TITLE, METADATA_NS));

    // For the null item the property is still written, as VT_UNKNOWN with a null pointer, and not
    // left out or stored as VT_EMPTY.
    CComVariant none = Get(second, SYNC_EVENT_PROPERTY_ITEM, SYNC_EVENT_NS);
    EXPECT_EQ(VT_UNKNOWN, none.vt);
    EXPECT_EQ(nullptr, none.punkVal);
}

// Replaces the item class with a factory that fails, calls each sender once, and then shows with a
// working class that none of the four failures reached the sink.
TEST_F(SyncEventsTest, WithoutTheItemLibraryNoSenderHandsAnythingOver) {
    CallLog log;
    CRecordingFactory failing(CLSID_KItem, L"KItem", log);
    failing.hrFail = REGDB_E_CLASSNOTREG;
    struct Case {
        const wchar_t* member;
        std::function<void(CTestService&)> send;
    };
    const Case cases[] = {
        {L"DispatchEventType", [](CTestService& s) { s.DispatchEventType(1); }},
        {L"DispatchEventError", [](CTestService& s) { s.DispatchEventError(CJException()); }},
        {L"DispatchEventProgress", [](CTestService& s) { s.DispatchEventProgress(1, 2); }},
        {L"DispatchEventItem",
         [](CTestService& s) {
             s.DispatchEventItem(EKSyncEventType_ItemAddedPC, nullptr, CJException());
         }},
    };
    {
        // Lives only for this block, so that the real item class is in use again for the dispatch
        // after it.
        CScopedClassObject registration(CLSID_KItem, &failing);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(c.member)));
            try {
                c.send(*raw);
                // Reached only when the sender returns without throwing.
                ADD_FAILURE() << "the sender did not fail";
            } catch (const CJException& e) {
                EXPECT_EQ(REGDB_E_CLASSNOTREG, LastCode(e));
                // The last entry of the chain must name the sender that was called, so a failure
                // can be traced to the member even though all four fail for the same reason.
                EXPECT_EQ(
                    std::wstring(L"CKServiceBase<class CKSynchronizationService>::") + c.member,
                    EntryText(e, EntryCount(e) - 1, L"sourcefunction"));
            }
        }
    }
    // One creation attempt per sender, with no retry.
    EXPECT_EQ(4u, log.Entries().size());
    // The next event that can be made is the first the sink receives.
    raw->DispatchEventType(EKSyncEventType_Completed);
    CComPtr<IKItem> event = NextEvent();
    ASSERT_NE(nullptr, event.p);
    // Completed has the value 1.
    EXPECT_EQ(CComVariant(1), Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS));
    EXPECT_EQ(1u, sink->Events().size());
}

// Counts class fetches and item creations separately: a run saves fetches, but each event still
// creates its own item. Both factories write to the same log, so its size is the total over the
// whole test.
TEST_F(SyncEventsTest, ARunFetchesTheItemClassOnceAndAfterItEachEventUsesTheNewestRegistration) {
    CallLog log;
    CCountingFactory first(CLSID_KItem, L"KItem", log);
    CCountingFactory second(CLSID_KItem, L"KItem", log);
    {
        CScopedClassObject registration(CLSID_KItem, &first);
        {
            // The run lasts as long as this object, so the closing brace is what ends it.
            CTestService::CKObjectCacheScope run(*raw);
            for (LONG n = 0; n < 5; ++n) raw->DispatchEventProgress(n, 5);
        }
        EXPECT_EQ(1, first.fetches.load());
        EXPECT_EQ(5u, log.Entries().size());
        // Outside a run every event fetches the class again.
        raw->DispatchEventType(EKSyncEventType_Completed);
        // One fetch for the five events of the run and one for the single event after it.
        EXPECT_EQ(2, first.fetches.load());
    }
    // The first registration has ended by now, so a fetch made from here on finds the second
    // factory.
    CScopedClassObject registration(CLSID_KItem, &second);
    raw->DispatchEventType(EKSyncEventType_Completed);
    // The next run fetches the class anew: nothing of the last run's is kept.
    {
        CTestService::CKObjectCacheScope run(*raw);
        raw->DispatchEventType(EKSyncEventType_Completed);
    }
    // Still 2, so neither of the last two events went to the first factory.
    EXPECT_EQ(2, first.fetches.load());
    // One fetch for the event before the second run and one inside it.
    EXPECT_EQ(2, second.fetches.load());
    // Five in the first run, then one after it, one before the second run and one inside it.
    EXPECT_EQ(8u, log.Entries().size());
    EXPECT_TRUE(sink->WaitForCount(8));
}

}  // namespace
}  // namespace servicetest
