// The simulated device's own item store: the items as the device keeps them, a change
// counter that numbers every change, and per client (by "ClientID") the counter value
// of its last completed exchange and the items it still has to receive again. Behind
// this interface so that the store can be swapped (for the KDataStore component, say).
//
// Every method may be called from any thread and throws CKTransferError when the store
// fails. GUIDs are compared without regard to letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PropertyRecord.h"

namespace ktransfer {

enum class DeviceItemState : int {
    Live = 0,
    SoftDeleted = 1,  // kept, but no longer one of the device's items
    Removed = 2,      // only the fact of its deletion is kept
};

struct DeviceRecord {
    std::wstring guid;
    std::wstring schemaType;
    std::vector<PropertyRecord> properties;  // ordered by (namespace, name)
    std::wstring filePath;                   // the device's own copy of the item's file
    double storedDate = 0;                   // OLE date (UTC) of the device's last change
    int64_t sequence = 0;                    // the change counter at the last change
    std::wstring origin;                     // the client that made it; empty: the device
    DeviceItemState state = DeviceItemState::Live;
};

// An item as the device lists it: its GUID, the date of its last change and one property
// of its own (when it has it).
struct DeviceListEntry {
    std::wstring guid;
    double storedDate = 0;
    std::optional<PropertyRecord> property;
};

class CKDeviceStore {
public:
    virtual ~CKDeviceStore() = default;

    virtual std::optional<DeviceRecord> Find(const std::wstring& guid) = 0;
    // Each GUID's record (none where there is none), in the order asked for, all read
    // at one moment.
    virtual std::vector<std::optional<DeviceRecord>> FindAll(
        const std::vector<std::wstring>& guids) = 0;
    // Writes the record (replacing one with its GUID), numbering the change: the record's
    // sequence becomes the new counter value.
    virtual void Put(DeviceRecord& record) = 0;
    // Forgets the record entirely.
    virtual void Erase(const std::wstring& guid) = 0;
    // In the order the items were first stored; removed ones only when asked for.
    virtual std::vector<DeviceRecord> List(bool bIncludeRemoved) = 0;
    // The live items as List(false) orders them, each with its property (name, ns).
    virtual std::vector<DeviceListEntry> ListEntries(const std::wstring& name,
                                                     const std::wstring& ns) = 0;
    // Every record, in any state, changed after the counter value, oldest change first.
    virtual std::vector<DeviceRecord> ChangedSince(int64_t sequence) = 0;
    virtual int64_t LastSequence() = 0;

    // 0 for a client that never completed an exchange.
    virtual int64_t ClientMark(const std::wstring& clientId) = 0;
    virtual void SetClientMark(const std::wstring& clientId, int64_t mark) = 0;
    // The GUIDs a client failed to take, to be sent to it once more.
    virtual std::vector<std::wstring> Pending(const std::wstring& clientId) = 0;
    virtual void SetPending(const std::wstring& clientId, const std::wstring& guid,
                            bool bPending) = 0;
};

// The store in the folder (created when missing), one SQLite database file in it.
std::unique_ptr<CKDeviceStore> OpenSqliteDeviceStore(const std::wstring& folder);

}  // namespace ktransfer
