// The event library as the system meets it: registered into a fresh platform folder,
// created by class id, and carrying events from a sender's dispatcher through a
// subscriber's inner listener to the subscriber.
#include <string>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "platform/TypeLib.h"

namespace keventtest {
namespace {

using EventPathTest = KEventTest;

// Follows the library from its registration to a delivered event. The first tests read the
// registry and the type library back, with two helpers that turn class ids and registry values
// into text, and check that unregistering takes effect. The later ones connect a subscriber to an
// inner listener, add that to a dispatcher and only then raise events. Deliveries come on the
// dispatcher's thread, so these tests wait for the recorded number before they compare anything.
std::wstring GuidText(REFGUID guid) {
    // The braced text takes 38 characters and a terminator, 39 in all; with too small a buffer
    // StringFromGUID2 would write no text.
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring StringValue(HKEY key, const wchar_t* name) {
    // The zeroed buffer ends the text even where the registry data has no terminator. The size
    // passed below counts bytes, not characters.
    wchar_t data[1024] = L"";
    DWORD type = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return L"<none>";
    return data;
}

TEST_F(EventPathTest, RegistersBothClassesFreeThreadedInTheModule) {
    const std::wstring module = platform::FromUtf8(testsupport::ModulePath("KEvent"));
    for (const CLSID* clsid : {&CLSID__KEventDispatcher, &CLSID__KInnerEventListener}) {
        std::wstring path = L"CLSID\\" + GuidText(*clsid) + L"\\InprocServer32";
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key))
            << platform::ToUtf8(path);
        EXPECT_EQ(module, StringValue(key, nullptr));
        EXPECT_EQ(L"Free", StringValue(key, L"ThreadingModel"));
        RegCloseKey(key);
    }
}

TEST_F(EventPathTest, RegistersTheTypeLibraryWithTheEventDispinterface) {
    CComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_KEventLib, 1, 0, 0, &library));
    CComPtr<ITypeInfo> sink;
    // Looks the method up by name in the registered library; the id found there must agree with
    // the constant the tests are built with.
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(IID_IKEventSink, &sink));
    LPOLESTR name = const_cast<LPOLESTR>(L"OnEvent");
    MEMBERID id = DISPID_UNKNOWN;
    ASSERT_EQ(S_OK, sink->GetIDsOfNames(&name, 1, &id));
    EXPECT_EQ(DISPID_IKEventSink_OnEvent, id);
}

TEST_F(EventPathTest, UnregisteredClassesCannotBeCreated) {
    // Passing false takes back the registration that the other tests depend on, so creating either
    // class must then fail.
    ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KEvent"), false));
    for (const CLSID* clsid : {&CLSID__KEventDispatcher, &CLSID__KInnerEventListener}) {
        CComPtr<IUnknown> object;
        EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(*clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                        reinterpret_cast<void**>(&object)));
    }
}

TEST_F(EventPathTest, SubscriberReceivesTheSendersEventsInOrderOnTheDeliveryThread) {
    Items items(50);
    RecordingListener subscriber;
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        CComPtr<IKInnerEventListener> inner = NewInnerListener();
        ASSERT_EQ(S_OK, inner->SetListener(&subscriber));
        ASSERT_EQ(S_OK, dispatcher->AddListener(inner, 1));
        for (auto& item : items) ASSERT_EQ(S_OK, Raise(dispatcher, *item));
        ASSERT_TRUE(subscriber.WaitForDeliveries(items.size()));
        // Detaches only after all 50 deliveries, since an event still under way would otherwise
        // miss the subscriber. The two calls undo the two connections made above.
        ASSERT_EQ(S_OK, inner->SetListener(nullptr));
        ASSERT_EQ(S_OK, dispatcher->RemoveListener(1));
    }
    std::vector<Delivery> deliveries = subscriber.Deliveries();
    ASSERT_EQ(items.size(), deliveries.size());
    for (size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i), deliveries[i].number);
        EXPECT_NE(std::this_thread::get_id(), deliveries[i].thread);
    }
}

// The subscriber detaches inside its first OnEvent, on the dispatcher's thread; a sink
// registered after the inner listener shows when the later events have gone by.
TEST_F(EventPathTest, SubscriberDetachingInsideOnEventReceivesNothingMore) {
    Items items(3);
    RecordingListener subscriber;
    RecordingSink witness;
    {
        CComPtr<IKEventDispatcher> dispatcher = NewDispatcher();
        CComPtr<IKInnerEventListener> inner = NewInnerListener();
        // Runs inside the inner listener's own call to the subscriber, so SetListener must not
        // wait for that call to end. The lambda refers to inner itself, which the wait for the
        // witness keeps in scope until the three events have passed.
        subscriber.OnDelivery = [&](IKItem*) { EXPECT_EQ(S_OK, inner->SetListener(nullptr)); };
        ASSERT_EQ(S_OK, inner->SetListener(&subscriber));
        ASSERT_EQ(S_OK, dispatcher->AddListener(inner, 1));
        ASSERT_EQ(S_OK, dispatcher->AddListener(&witness, 2));
        for (auto& item : items) ASSERT_EQ(S_OK, Raise(dispatcher, *item));
        ASSERT_TRUE(witness.WaitForDeliveries(items.size()));
    }
    ASSERT_TRUE(witness.WaitUntilOnlyTheTestHoldsIt());
    // Three events were raised, and only event 0, during which the subscriber detached, was
    // received.
    ASSERT_EQ(1u, subscriber.Deliveries().size());
    EXPECT_EQ(0, subscriber.Deliveries()[0].number);
}

}  // namespace
}  // namespace keventtest
