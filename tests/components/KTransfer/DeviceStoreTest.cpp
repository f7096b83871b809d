// The device's store as another reader of its database file sees it: every change an
// event reports is committed before the event, and a change that fails midway leaves
// nothing behind and does not spoil the store's later work.
#include <sqlite3.h>

#include <set>

#include "TransferTestSupport.h"
#include "platform/Win32.h"

namespace ktransfertest {
namespace {

// A connection of its own to the device's database file, as another process has it.
class OtherConnection {
public:
    explicit OtherConnection(const std::wstring& storeFolder) {
        std::string posix;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  platform::ToPosixPath(storeFolder + L"\\device.db", posix));
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(posix.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr));
        sqlite3_busy_timeout(m_db, static_cast<int>(kWait));
    }
    ~OtherConnection() { sqlite3_close(m_db); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    void Exec(const char* sql) {
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr))
            << sql << ": " << sqlite3_errmsg(m_db);
    }
    // The live items' keys with the number of property rows each has.
    std::set<std::pair<std::string, int>> Items() {
        std::set<std::pair<std::string, int>> items;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db,
                                                "SELECT items.key, (SELECT count(*) FROM properties"
                                                " WHERE properties.key = items.key) FROM items"
                                                " WHERE state = 0",
                                                -1, &stmt, nullptr));
        while (sqlite3_step(stmt) == SQLITE_ROW)
            items.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                          sqlite3_column_int(stmt, 1));
        sqlite3_finalize(stmt);
        return items;
    }

private:
    sqlite3* m_db = nullptr;
};

CComPtr<IKItem> TitledItem(const std::wstring& guid, const wchar_t* title) {
    CComPtr<IKItem> item = NewItem(guid);
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, title);
    return item;
}

// Title and GUID of every item the device holds, in its order.
std::vector<std::pair<std::wstring, std::wstring>> Titles(IKTransferTestControl* control) {
    CComPtr<IKEnum> items;
    EXPECT_EQ(S_OK, control->GetDeviceItems(VARIANT_FALSE, &items));
    std::vector<std::pair<std::wstring, std::wstring>> titles;
    for (LONG i = 0; items && i < Count(items); ++i) {
        CComVariant title = Get(At(items, i), METADATA_PROPERTY_TITLE, METADATA_NS);
        titles.emplace_back(GuidOf(At(items, i)), title.vt == VT_BSTR ? title.bstrVal : L"");
    }
    return titles;
}

class DeviceStoreTest : public TransferTest {};

TEST_F(DeviceStoreTest, EveryItemAnEventReportsIsCommittedBeforeTheEvent) {
    ktransfer::TransferConfig config = MakeDevice(L"SN-D", {2, 5});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-D");
    ASSERT_TRUE(transfer);
    SetClientId(transfer, L"pc-1");
    // Seen from the handler of each item event, as another process would read the file.
    std::vector<std::set<std::pair<std::string, int>>> seen;
    CComPtr<TestSubscriber> subscriber = Subscribe(transfer);
    subscriber->SetHandler([&](const SeenEvent& e) {
        if (e.type != TRANSFER_EVENT_TYPE_ITEMSENT && e.type != TRANSFER_EVENT_TYPE_ITEMDELETED)
            return;
        OtherConnection other(config.storeFolder);
        seen.push_back(other.Items());
    });
    ASSERT_EQ(S_OK,
              transfer->Send(NewEnum({TitledItem(L"{d1}", L"one"), TitledItem(L"{D2}", L"two"),
                                      DeleteMarker(L"{D1}", EKTransferDeleteMode_Hard),
                                      TitledItem(L"{D3}", L"three")}),
                             CComVariant(0)));
    ASSERT_TRUE(subscriber->WaitForEnd());
    ASSERT_EQ(S_OK, Control(transfer)->WaitForIdle(kWait));

    // Each item with its GUID and "Title"; keys fold the GUID's case.
    using Items = std::set<std::pair<std::string, int>>;
    std::vector<Items> expected{
        {{"{D1}", 2}},
        {{"{D1}", 2}, {"{D2}", 2}},
        {{"{D2}", 2}},
        {{"{D2}", 2}, {"{D3}", 2}},
    };
    EXPECT_EQ(expected, seen);
}

TEST_F(DeviceStoreTest, AChangeThatFailsMidwayLeavesNothingAndTheStoreGoesOn) {
    ktransfer::TransferConfig config = MakeDevice(L"SN-F", {3});
    CComPtr<IKTransfer> transfer = GetTransfer(L"SN-F");
    ASSERT_TRUE(transfer);
    CComPtr<IKTransferTestControl> control = Control(transfer);
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F1}", L"first")));

    // With the property rows' table out of reach, each change fails after its item row
    // was written: a new item, a changed one and a sent one.
    OtherConnection other(config.storeFolder);
    other.Exec("ALTER TABLE properties RENAME TO properties_away");
    EXPECT_TRUE(FAILED(control->PutDeviceItem(TitledItem(L"{F2}", L"second"))));
    EXPECT_TRUE(FAILED(control->PutDeviceItem(TitledItem(L"{F1}", L"changed"))));
    EXPECT_TRUE(FAILED(transfer->Send(NewEnum({TitledItem(L"{F3}", L"third")}), CComVariant(0))));
    other.Exec("ALTER TABLE properties_away RENAME TO properties");

    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{L"{F1}", L"first"}}),
              Titles(control));
    // The same kinds of change succeed once the table is back.
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F2}", L"second")));
    ASSERT_EQ(S_OK, control->PutDeviceItem(TitledItem(L"{F1}", L"changed")));
    ASSERT_EQ(S_OK, transfer->Send(NewEnum({TitledItem(L"{F3}", L"third")}), CComVariant(0)));
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{
                  {L"{F1}", L"changed"}, {L"{F2}", L"second"}, {L"{F3}", L"third"}}),
              Titles(control));
    EXPECT_EQ((std::set<std::pair<std::string, int>>{{"{F1}", 2}, {"{F2}", 2}, {"{F3}", 2}}),
              other.Items());
}

}  // namespace
}  // namespace ktransfertest
