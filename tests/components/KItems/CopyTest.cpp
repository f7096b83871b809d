// Copies of items: a copy and its source hold the same properties until one of them
// changes, and no change on either side, of any kind and in any order, reaches the other,
// with few properties and with as many as the item indexes, under names short and long.
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KItemsBulk.h"
#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using CopyTest = KItemsTest;

// Every property as name|namespace=value text, in the enumerator's order, looked up again
// by name so that the item's index takes part.
std::vector<std::wstring> Contents(IKItem* item) {
    std::vector<std::wstring> out;
    for (const auto& [name, ns] : NamesOf(item)) {
        CComVariant value = Get(item, name.c_str(), ns.c_str());
        EXPECT_EQ(value.ChangeType(VT_BSTR), S_OK);
        out.push_back(name + L"|" + ns + L"=" + std::wstring(value.bstrVal));
    }
    return out;
}

void FillOne(IKItem* item, const std::wstring& name, const wchar_t* value) {
    CComPtr<IKItemBulk> bulk;
    ASSERT_EQ(item->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk)), S_OK);
    const std::wstring ns = METADATA_NS;
    KItemPropertyIn in = {};
    in.name = name.data();
    in.nameLength = static_cast<ULONG>(name.size());
    in.ns = ns.data();
    in.nsLength = static_cast<ULONG>(ns.size());
    CComVariant(value).Detach(&in.value);
    ASSERT_EQ(bulk->Fill(L"Filled", 6, &in, 1), S_OK);
}

struct Change {
    const char* what;
    std::function<void(IKItem*, const std::wstring& firstName)> apply;
};

const Change kChanges[] = {
    {"a value replaced",
     [](IKItem* item, const std::wstring& first) {
         Put(item, first.c_str(), CComVariant(L"replaced"));
     }},
    {"a property added",
     [](IKItem* item, const std::wstring&) { Put(item, L"Added", CComVariant(L"added")); }},
    {"a property removed",
     [](IKItem* item, const std::wstring& first) {
         EXPECT_EQ(PropertiesOf(item)->Remove(CComBSTR(first.c_str()), CComBSTR(METADATA_NS)),
                   S_OK);
     }},
    {"every property cleared",
     [](IKItem* item, const std::wstring&) { EXPECT_EQ(PropertiesOf(item)->Clear(), S_OK); }},
    {"the GUID set",
     [](IKItem* item, const std::wstring&) {
         EXPECT_EQ(item->put_GUID(CComBSTR(L"{00000000-0000-4000-8000-0000000000c1}")), S_OK);
     }},
    {"a fill", [](IKItem* item, const std::wstring& first) { FillOne(item, first, L"filled"); }},
};

// An item with count properties; long names are more than the module shares, so that
// each item's names are its own text.
CComPtr<IKItem> Source(int count, bool longNames, std::wstring& firstName) {
    CComPtr<IKItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                               reinterpret_cast<void**>(&item)),
              S_OK);
    for (int i = 0; i < count; ++i) {
        std::wstring name = (longNames ? std::wstring(200, L'n') : L"P") + std::to_wstring(i);
        if (i == 0) firstName = name;
        Put(item, name.c_str(), CComVariant((L"value " + std::to_wstring(i)).c_str()));
    }
    return item;
}

TEST_F(CopyTest, NoChangeOnEitherSideReachesTheOtherInAnyOrder) {
    struct Shape {
        int count;
        bool longNames;
    };
    for (Shape shape : {Shape{3, false}, Shape{20, false}, Shape{20, true}}) {
        for (const Change& change : kChanges) {
            for (bool changeTheCopy : {false, true}) {
                SCOPED_TRACE(std::string(change.what) +
                             (changeTheCopy ? " in the copy" : " in the source") + ", " +
                             std::to_string(shape.count) + " properties" +
                             (shape.longNames ? ", long names" : ""));
                std::wstring first;
                CComPtr<IKItem> source = Source(shape.count, shape.longNames, first);
                CComPtr<IKItem> copy;
                ASSERT_EQ(source->Clone(Missing(), &copy), S_OK);
                const std::vector<std::wstring> before = Contents(source);
                ASSERT_EQ(Contents(copy), before);

                IKItem* changed = changeTheCopy ? copy.p : source.p;
                CComPtr<IKItem> other = changeTheCopy ? source : copy;
                change.apply(changed, first);
                const std::vector<std::wstring> after = Contents(changed);
                EXPECT_NE(after, before);
                EXPECT_EQ(Contents(other), before);

                // The other side, now alone with what both held, changes too; then it
                // goes, and the changed side still finds each of its own properties.
                change.apply(other, first);
                EXPECT_EQ(Contents(other), after);
                other.Release();
                if (changeTheCopy)
                    source.Release();
                else
                    copy.Release();
                EXPECT_EQ(Contents(changed), after);
            }
        }
    }
}

TEST_F(CopyTest, CopiesTakenWhileTheSourceChangesHoldWhatItHadAndTheirOwnChanges) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    constexpr int kStable = 18;  // with the changing ones, enough for the item's index
    std::wstring first;
    CComPtr<IKItem> source = Source(kStable, false, first);
    std::latch go(kThreads + 1);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            go.arrive_and_wait();
            const std::wstring own = L"Own" + std::to_wstring(id);
            for (int round = 0; round < kRounds; ++round) {
                CComPtr<IKItem> copy;
                if (source->Clone(Missing(), &copy) != S_OK) {
                    ++failures[id];
                    continue;
                }
                Put(copy, own.c_str(), CComVariant(round));
                if (Get(copy, own.c_str()).lVal != round) ++failures[id];
                for (int i = 0; i < kStable; ++i) {
                    std::wstring name = L"P" + std::to_wstring(i);
                    CComVariant value = Get(copy, name.c_str());
                    if (value.vt != VT_BSTR ||
                        std::wstring(value.bstrVal) != L"value " + std::to_wstring(i))
                        ++failures[id];
                }
                if (Has(source, own.c_str())) ++failures[id];
            }
            CoUninitialize();
        });
    }
    go.arrive_and_wait();
    for (int round = 0; round < kRounds * 4; ++round) {
        Put(source, L"Changing", CComVariant(round));
        if (round % 3 == 0)
            PropertiesOf(source)->Remove(CComBSTR(L"Changing"), CComBSTR(METADATA_NS));
    }
    for (auto& t : threads) t.join();
    for (int id = 0; id < kThreads; ++id) EXPECT_EQ(failures[id], 0) << "thread " << id;
}

}  // namespace
}  // namespace kitemstest
